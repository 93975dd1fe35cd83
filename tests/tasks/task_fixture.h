// A main folder with fresh task and schedule registries over its catalogue store, for the task
// and schedule tests. Runs started by a case are waited for (or stopped) before it ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tasks/run_keeper.h"
#include "tasks/schedules.h"
#include "tasks/tasks.h"
#include "testing/main_folder.h"

namespace korvald::tasks::testing {

class TaskFixture : public korvald::testing::MainFolderFixture {
 protected:
  TaskFixture() : MainFolderFixture("tasks") {}

  void SetUp() override {
    MainFolderFixture::SetUp();
    // The runs read through the range reads, which stop at the query time-out.
    saved_timeout_ = config::Cfg.DTimeout();
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
    Reload();
  }
  void TearDown() override {
    Runs().StopAll();
    schedules_.reset();
    tasks_.reset();
    config::Cfg.Update(
        [t = saved_timeout_](config::CfgValuesT& v) { v.WebClientApi.DTimeout = t; });
    MainFolderFixture::TearDown();
  }

  // New registries loaded from the store (and the legacy files of the main folder).
  void Reload() {
    schedules_.reset();
    tasks_ = std::make_unique<TasksT>();
    ASSERT_TRUE(tasks_->Load(project::Prj.DB, (dir_ / "db.tl").string()));
    schedules_ = std::make_unique<SchedulesT>(*tasks_);
    ASSERT_TRUE(schedules_->Load(project::Prj.DB, (dir_ / "db.sl").string()));
  }

  static TaskT BackupTask(const std::string& base, const std::string& series,
                          const std::string& folder) {
    TaskT t;
    t.Name = "b";
    t.Typ = Backup;
    t.Parameters = {{"baseName", base}, {"backupName", "f.bak"}, {"backupPath", folder},
                    {"series", series}, {"rangeType", 0},        {"startTime", 0},
                    {"endTime", 0},     {"lastTime", 0}};
    return t;
  }

  std::unique_ptr<TasksT> tasks_;
  std::unique_ptr<SchedulesT> schedules_;

 private:
  std::chrono::nanoseconds saved_timeout_{};
};

}  // namespace korvald::tasks::testing
