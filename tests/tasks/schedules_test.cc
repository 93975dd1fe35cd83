#include "tasks/schedules.h"

#include <gtest/gtest.h>

#include <thread>

#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "tasks/task_fixture.h"
#include "tcp_clien_api/event_recorder.h"
#include "testing/poll.h"

namespace korvald::tasks {
namespace {

constexpr int64_t kHour = 3600 * 1000;
// 2024-03-05 00:00:00 UTC in Unix milliseconds.
constexpr int64_t kDay = 1709596800000;

TEST(NextGridStart, FirstGridPointAfterNow) {
  struct Case {
    int64_t start, interval, now, want;
  } cases[] = {
      {0, kHour, kDay + 10 * kHour + 20 * 60000, kDay + 11 * kHour},  // the epoch's hour grid
      {1000, 500, 1000, 1500},                                        // now on the grid
      {1000, 500, 2999, 3000},
      {5000, 1000, 5000, 6000},
  };
  for (const auto& c : cases) EXPECT_EQ(NextGridStart(c.start, c.interval, c.now), c.want);
}

class Schedules : public testing::TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    MakeBase("b1");
    ASSERT_TRUE(velkorn::Bases.Connect("b1", -1));
    auto db = (*velkorn::Bases.Get("b1"))->Db();
    AddSeries(*db, 1);
    std::array<uint8_t, 4> q{};
    ASSERT_TRUE(db->Add(1, 5, tamv_types::Value(int64_t{1}), q));
    ASSERT_TRUE(velkorn::Bases.Disconnect("b1", -1));
  }

  int64_t AddTask(const std::string& base = "b1", const std::string& series = "*") {
    auto id = tasks_->Add(BackupTask(base, series, (dir_ / "bk").string()));
    EXPECT_TRUE(id);
    return id.value_or(-1);
  }

  int64_t AddSchedule(int64_t task, int64_t job, const std::string& interval = "1h",
                      const std::string& name = "s") {
    ScheduleT s;
    s.Name = name;
    s.TaskId = task;
    s.Enabled = true;
    s.JobType = job;
    s.StartTime = 0;
    s.Interval = interval;
    auto id = schedules_->Add(s);
    EXPECT_TRUE(id);
    return id.value_or(-1);
  }
};

TEST_F(Schedules, RepeatRunIsBookedOnTheIntervalGrid) {
  int64_t task = AddTask();
  int64_t id = AddSchedule(task, ScheduleRepeat);
  const int64_t start = kDay + 10 * kHour + 19 * 60000 + 50000;  // 10:19:50
  schedules_->RunPass(start);
  EXPECT_EQ(schedules_->Get(id)->LastTime, start);
  Runs().Wait();
  ASSERT_EQ(schedules_->Get(id)->State, TaskFinished);

  const int64_t seen = start + 30000;  // 10:20:20
  schedules_->RunPass(seen);
  ScheduleT s = *schedules_->Get(id);
  EXPECT_EQ(s.State, 0);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.StartTime, kDay + 11 * kHour);
  EXPECT_EQ(s.LastDuration, "30s");
  EXPECT_EQ(Runs().Count(), 0u);  // booked only: the next start is due at 11:00

  // Stored as booked.
  Reload();
  EXPECT_EQ(schedules_->Get(id)->StartTime, kDay + 11 * kHour);
  EXPECT_EQ(schedules_->Get(id)->LastDuration, "30s");
}

TEST_F(Schedules, OnceRunsItsTaskOnce) {
  int64_t id = AddSchedule(AddTask(), ScheduleOnce);
  // A repeat schedule whose interval gives no grid is run once as well.
  int64_t zero = AddSchedule(AddTask(), ScheduleRepeat, "0s", "zero");
  for (int pass = 0; pass < 3; ++pass) {
    schedules_->RunPass(kDay + pass * 1000);
    Runs().Wait();
  }
  for (int64_t s : {id, zero}) {
    auto rec = *schedules_->Get(s);
    EXPECT_EQ(rec.State, 0) << s;
    EXPECT_FALSE(rec.Enabled) << s;
    EXPECT_EQ(rec.LastTime, kDay) << s;
  }
}

TEST_F(Schedules, FailuresAreNotRetriedUntilAClientActs) {
  auto rec = std::make_shared<tcp_clien_api::testing::EventRecorder>();
  int64_t key = event::Event().Attach(rec);
  // The task's base is missing: the start fails, the schedule stays idle and says why.
  int64_t badStart = AddSchedule(AddTask("nobase"), ScheduleRepeat, "1h", "a");
  // The run itself fails (a series without rows has no index): the schedule keeps state 3.
  velkorn::SeriesT empty;
  ASSERT_TRUE(velkorn::Bases.Connect("b1", -1));
  AddSeries(*(*velkorn::Bases.Get("b1"))->Db(), 9);
  ASSERT_TRUE(velkorn::Bases.Disconnect("b1", -1));
  int64_t badRun = AddSchedule(AddTask("b1", "9"), ScheduleRepeat, "1h", "b");
  // The task is gone: nothing happens.
  int64_t gone = AddSchedule(AddTask(), ScheduleRepeat, "1h", "c");
  ASSERT_TRUE(tasks_->Remove(schedules_->Get(gone)->TaskId));

  schedules_->RunPass(kDay);
  Runs().Wait();
  schedules_->RunPass(kDay + 1000);
  Runs().Wait();

  EXPECT_EQ(schedules_->Get(badStart)->State, 0);
  EXPECT_EQ(tasks_->Get(schedules_->Get(badStart)->TaskId)->State(), TaskFailed);
  EXPECT_EQ(schedules_->Get(badRun)->State, TaskFailed);
  EXPECT_EQ(schedules_->Get(badRun)->LastTime, kDay);  // not started by the second pass
  EXPECT_EQ(schedules_->Get(gone)->LastTime, 0);
  int errors = 0;
  for (const auto& e : rec->Take()) {
    if (e.find("\"code\":-1,\"desc\":\"#11002 incorrect base name\"") != std::string::npos) ++errors;
  }
  EXPECT_EQ(errors, 2);  // one per pass
  event::Event().Detach(key);

  // A client starts the failed schedule again.
  ASSERT_TRUE(schedules_->Control(badRun, 1));
  EXPECT_EQ(schedules_->Get(badRun)->State, TaskRunning);
  Runs().Wait();
  EXPECT_EQ(schedules_->Get(badRun)->State, TaskFailed);
}

TEST_F(Schedules, RegistryRefusals) {
  int64_t task = AddTask();
  int64_t a = AddSchedule(task, ScheduleOnce, "1h", "same");
  ScheduleT dup;
  dup.Name = "same";
  auto d = schedules_->Add(dup);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(cust_error::IncorrectScheduleExist));
  EXPECT_EQ(schedules_->LastId(), a + 2);  // the refused add used its id up

  ScheduleT ghost;
  ghost.Id = 99;
  auto up = schedules_->Update(ghost);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(cust_error::IncorrectScheduleParamTaskId));
  auto rm = schedules_->Remove(99);
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().Is(cust_error::IncorrectScheduleTaskNotFound));
  auto bad = schedules_->Control(a, 7);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(cust_error::IncorrectTaskState));

  // While its run is in progress a schedule is not idle and cannot go; an update keeps the
  // state the run gave it.
  ASSERT_TRUE(schedules_->Control(a, 1));
  ScheduleT copy = *schedules_->Get(a);
  auto busy = schedules_->Remove(a);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(cust_error::IncorrectScheduleDeleteNotStopTask));
  Runs().Wait();
  copy.Comment = "changed";
  ASSERT_TRUE(schedules_->Update(copy));
  EXPECT_EQ(schedules_->Get(a)->State, TaskFinished);
  EXPECT_EQ(schedules_->Get(a)->Comment, "changed");
}

TEST_F(Schedules, RunnerStartsDueSchedulesAndStopsAtOnce) {
  int64_t id = AddSchedule(AddTask(), ScheduleOnce);
  schedules_->StartRunner(std::chrono::milliseconds(5));
  // A schedule that runs once is disabled once its run has finished.
  EXPECT_TRUE(korvald::testing::PollUntil([&] { return !schedules_->Get(id)->Enabled; }));
  schedules_->StopRunner();

  // A long period: the stop ends the wait, it does not sit it out.
  schedules_->StartRunner(std::chrono::hours(1));
  schedules_->StopRunner();
}

}  // namespace
}  // namespace korvald::tasks
