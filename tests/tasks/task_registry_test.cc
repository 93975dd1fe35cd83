#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Velkorn/Util/big_endian.h"
#include "cust_error/catalogue.h"
#include "lintra/lintra.h"
#include "tasks/legacy_tasks.h"
#include "tasks/task_fixture.h"

namespace korvald::tasks {
namespace {

using testing::TaskFixture;

void WriteFile(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class TaskRegistry : public TaskFixture {};

TEST_F(TaskRegistry, ChangesReachTheStoreAndSurviveAReload) {
  auto a = tasks_->Add(BackupTask("b1", "*", "./bk"));
  auto b = tasks_->Add(BackupTask("b1", "1", "./bk"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 0);
  EXPECT_EQ(*b, 1);

  TaskT changed = tasks_->Get(*a)->Record();
  changed.Name = "nightly";
  changed.Parameters["series"] = "1-3";
  ASSERT_TRUE(tasks_->Update(changed));
  ASSERT_TRUE(tasks_->Remove(*b));

  Reload();
  auto all = tasks_->GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "nightly");
  EXPECT_EQ(all[0].Parameters["series"], "1-3");
  EXPECT_EQ(tasks_->LastId(), 1);  // one more than the largest id left
  auto c = tasks_->Add(BackupTask("b1", "*", "./bk"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 1);
}

TEST_F(TaskRegistry, RefusalsCarryTheirCodes) {
  TaskT ghost;
  ghost.ID = 42;
  auto up = tasks_->Update(ghost);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(cust_error::IncorrectParamTaskId));
  auto rm = tasks_->Remove(42);
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().Is(cust_error::IncorrectTaskNotFound));
  auto st = tasks_->Start(42);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::IncorrectTaskNotLoaded));

  // Running and paused tasks stay; idle, failed and finished ones may go.
  for (int64_t state : {TaskRunning, TaskPaused}) {
    TaskT t = BackupTask("b1", "*", "./bk");
    t.State = state;
    auto id = tasks_->Add(t);
    ASSERT_TRUE(id);
    auto r = tasks_->Remove(*id);
    ASSERT_FALSE(r) << state;
    EXPECT_TRUE(r.error().Is(cust_error::IncorrectDeleteNotStopTask));
  }
  for (int64_t state : {TaskIdle, TaskFailed, TaskFinished}) {
    TaskT t = BackupTask("b1", "*", "./bk");
    t.State = state;
    auto id = tasks_->Add(t);
    ASSERT_TRUE(id);
    EXPECT_TRUE(tasks_->Remove(*id)) << state;
  }
}

std::vector<uint8_t> LegacyTasks(bool truncate) {
  auto w = lintra::LintraT::NewFlow(1, -1);
  w.AddInt(2);
  for (int64_t id : {3, 7}) {
    w.AddInt(id);
    w.AddString("t" + std::to_string(id));
    w.AddString("c");
    w.AddInt64(11);  // NextStart
    w.AddInt64(22);  // LastStart
    w.AddInt(4);
    w.AddInt(Restore);
    lintra::MapT m;
    m["baseName"] = lintra::MapValue("b1");
    m["rangeType"] = lintra::MapValue(int64_t{1});
    w.AddMap(m);
  }
  auto pack = w.GetPack();
  std::vector<uint8_t> out(pack.begin(), pack.end());
  if (truncate) {
    // The length field still covers the bytes, but the second task's map is cut short.
    out.resize(out.size() - 3);
    util::PutU32(out.data() + 1, static_cast<uint32_t>(out.size() - 5));
  }
  return out;
}

TEST_F(TaskRegistry, LegacyFileIsImportedOnceAndDeleted) {
  WriteFile(dir_ / "db.tl", LegacyTasks(false));
  Reload();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.tl"));
  EXPECT_EQ(tasks_->LastId(), 8);
  auto all = tasks_->GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].ID, 7);
  EXPECT_EQ(all[1].Name, "t7");
  EXPECT_EQ(all[1].LastStart, 22);
  EXPECT_EQ(all[1].State, 4);
  EXPECT_EQ(all[1].Typ, Restore);
  EXPECT_EQ(all[1].Parameters, (zelt::structs::Doc{{"baseName", "b1"}, {"rangeType", 1}}));

  // Its tasks are stored now: the same file again adds nothing and goes.
  WriteFile(dir_ / "db.tl", LegacyTasks(false));
  Reload();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.tl"));
  EXPECT_EQ(tasks_->GetAll().size(), 2u);
}

// An import cut short (some items stored, the file still there) is finished by the next start:
// the stored items are skipped and kept as stored, the rest inserted, and only then does the file
// go. (The next start used to ignore the file once anything was stored: the rest was lost.)
TEST_F(TaskRegistry, InterruptedLegacyImportsAreFinishedNextStart) {
  TaskT first = BackupTask("b1", "*", "./bk");
  first.Name = "stored";
  ASSERT_TRUE(tasks_->Add(first));  // id 0
  TaskT seven = first;
  seven.ID = 7;
  ASSERT_TRUE(project::Prj.DB->NewInsert().To("tasks").Insert(seven));
  WriteFile(dir_ / "db.tl", LegacyTasks(false));  // tasks 3 and 7

  auto w = lintra::LintraT::NewFlow(1, -1);
  w.AddInt(2);
  for (int64_t id : {1, 4}) {
    w.AddInt(id);
    w.AddString("s" + std::to_string(id));
    w.AddString("");
    w.AddInt(3);
    w.AddByte(1);
    w.AddInt(ScheduleOnce);
    w.AddInt64(1000);
    w.AddString("1h");
    w.AddInt(0);
    w.AddInt64(0);
    w.AddString("");
  }
  auto pack = w.GetPack();
  WriteFile(dir_ / "db.sl", std::vector<uint8_t>(pack.begin(), pack.end()));
  {
    ScheduleT s;
    s.Id = 1;
    s.Name = "stored";
    ASSERT_TRUE(project::Prj.DB->NewInsert().To("schedules").Insert(s));
  }

  Reload();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.tl"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.sl"));
  auto all = tasks_->GetAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Name, "stored");
  EXPECT_EQ(all[1].ID, 3);
  EXPECT_EQ(all[1].Name, "t3");
  EXPECT_EQ(all[2].Name, "stored");  // id 7 as stored, not as in the file
  EXPECT_EQ(tasks_->LastId(), 8);
  ASSERT_TRUE(schedules_->Get(1));
  EXPECT_EQ(schedules_->Get(1)->Name, "stored");
  ASSERT_TRUE(schedules_->Get(4));
  EXPECT_EQ(schedules_->Get(4)->Name, "s4");
  EXPECT_EQ(schedules_->LastId(), 5);

  // All of it is in the store.
  Reload();
  EXPECT_EQ(tasks_->GetAll().size(), 3u);
  EXPECT_TRUE(schedules_->Get(4));
}

TEST_F(TaskRegistry, LegacyFileWithoutFieldsOrBrokenFields) {
  std::vector<uint8_t> empty = {1, 0, 0, 0, 0};
  WriteFile(dir_ / "db.tl", empty);
  Reload();
  EXPECT_TRUE(tasks_->GetAll().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.tl"));

  WriteFile(dir_ / "db.tl", LegacyTasks(true));
  TasksT t;
  auto st = t.Load(project::Prj.DB, (dir_ / "db.tl").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "init tasks error");

  // A length field that runs past the file is a read error.
  std::vector<uint8_t> shortFile = {1, 0, 0, 0, 9, 0};
  WriteFile(dir_ / "db.tl", shortFile);
  st = t.Load(project::Prj.DB, (dir_ / "db.tl").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("EOF"), std::string::npos);
}

TEST_F(TaskRegistry, LegacyScheduleFileKeepsALastDurationItCannotRead) {
  auto w = lintra::LintraT::NewFlow(1, -1);
  w.AddInt(1);
  w.AddInt(5);
  w.AddString("nightly");
  w.AddString("");
  w.AddInt(3);   // TaskId
  w.AddByte(2);  // Enabled: any byte but 0
  w.AddInt(ScheduleRepeat);
  w.AddInt64(1000);
  w.AddString("1h");
  w.AddInt(2);
  w.AddInt64(900);  // LastTime, then the file ends before LastDuration
  auto pack = w.GetPack();
  WriteFile(dir_ / "db.sl", std::vector<uint8_t>(pack.begin(), pack.end()));
  Reload();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.sl"));
  auto s = schedules_->Get(5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "nightly");
  EXPECT_EQ(s->TaskId, 3);
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->JobType, ScheduleRepeat);
  EXPECT_EQ(s->StartTime, 1000);
  EXPECT_EQ(s->Interval, "1h");
  EXPECT_EQ(s->LastTime, 900);
  EXPECT_EQ(s->LastDuration, "");
  EXPECT_EQ(schedules_->LastId(), 6);
  Reload();
  EXPECT_TRUE(schedules_->Get(5).has_value());  // stored
}

// A task or schedule whose document cannot be read is left out of its registry; the others load,
// and new ones are stored beside the damaged documents, never over them.
TEST_F(TaskRegistry, DamagedDocumentsLeaveOnlyTheirTaskOrScheduleOut) {
  auto a = tasks_->Add(BackupTask("b1", "*", "./bk"));
  auto b = tasks_->Add(BackupTask("b1", "*", "./bk"));
  ASSERT_TRUE(a && b);
  ScheduleT s;
  s.Name = "nightly";
  s.TaskId = *a;
  s.Interval = "1h";
  auto sa = schedules_->Add(s);
  s.Name = "hourly";
  auto sb = schedules_->Add(s);
  ASSERT_TRUE(sa && sb);
  const auto task_doc = dir_ / "cfg/tasks" / std::to_string(*b);
  const auto schedule_doc = dir_ / "cfg/schedules" / std::to_string(*sb);
  ASSERT_TRUE(std::filesystem::exists(task_doc) && std::filesystem::exists(schedule_doc));
  std::filesystem::resize_file(task_doc, std::filesystem::file_size(task_doc) / 2);
  std::ofstream(schedule_doc, std::ios::trunc) << R"({"Id": "one", "Name": 7})";

  schedules_.reset();
  auto fresh = zelt::PlenvarT::Open((dir_ / "cfg/main.cfg").string(),
                                    project::CatalogueOptions(std::string(32, 'k')));
  ASSERT_TRUE(fresh);
  tasks_ = std::make_unique<TasksT>();
  ASSERT_TRUE(tasks_->Load(*fresh, (dir_ / "db.tl").string()));
  schedules_ = std::make_unique<SchedulesT>(*tasks_);
  ASSERT_TRUE(schedules_->Load(*fresh, (dir_ / "db.sl").string()));
  ASSERT_EQ(tasks_->GetAll().size(), 1u);
  EXPECT_EQ(tasks_->GetAll()[0].ID, *a);
  ASSERT_EQ(schedules_->GetAll().size(), 1u);
  EXPECT_EQ(schedules_->GetAll()[0].Name, "nightly");

  const auto task_bytes = std::filesystem::file_size(task_doc);
  auto c = tasks_->Add(BackupTask("b1", "*", "./bk"));  // the damaged task's id stays taken
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_GT(*c, *b);
  s.Name = "weekly";
  auto sc = schedules_->Add(s);
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_GT(*sc, *sb);
  EXPECT_EQ(std::filesystem::file_size(task_doc), task_bytes);
}

}  // namespace
}  // namespace korvald::tasks
