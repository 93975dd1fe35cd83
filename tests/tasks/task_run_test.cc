#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "Velkorn/Util/big_endian.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "tasks/task_fixture.h"
#include "tcp_clien_api/event_recorder.h"
#include "testing/poll.h"

namespace korvald::tasks {
namespace {

class TaskRun : public testing::TaskFixture {
 protected:
  // Base `name` with LINT series 1 and 2 holding rows at the given times.
  void MakeFilledBase(const std::string& name, std::initializer_list<int64_t> times) {
    MakeBase(name);
    ASSERT_TRUE(velkorn::Bases.Connect(name, -1));
    auto db = (*velkorn::Bases.Get(name))->Db();
    AddSeries(*db, 1);
    AddSeries(*db, 2);
    std::array<uint8_t, 4> q{};
    for (int64_t t : times) {
      ASSERT_TRUE(db->Add(1, t, tamv_types::Value(int64_t{t * 10}), q));
      ASSERT_TRUE(db->Add(2, t, tamv_types::Value(int64_t{t}), q));
    }
    ASSERT_TRUE(velkorn::Bases.Disconnect(name, -1));
  }

  static int64_t Connections(const std::string& base) {
    return (*velkorn::Bases.Get(base))->GetConnectionsCount();
  }

  std::string folder() const { return (dir_ / "bk").string(); }
};

// The first-row time, last-row time and row-area length of the first series section of a
// backup file whose series is named "s1" with an empty comment and life time.
std::array<int64_t, 3> FirstSection(const std::filesystem::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
  constexpr size_t at = 8 + (4 + 2) + 4 + 1 + 8 + 8 + 1 + 4;
  if (b.size() < at + 24) return {-1, -1, -1};
  return {util::GetI64(&b[at]), util::GetI64(&b[at + 8]), util::GetI64(&b[at + 16])};
}

TEST_F(TaskRun, BackupRecordsItsEndAndTheNextRangeStartsThere) {
  MakeFilledBase("b1", {10, 20, 30});
  auto rec = std::make_shared<tcp_clien_api::testing::EventRecorder>();
  int64_t key = event::Event().Attach(rec);

  auto id = tasks_->Add(BackupTask("b1", "1", folder()));
  ASSERT_TRUE(id);
  ASSERT_TRUE(tasks_->Start(*id));
  Runs().Wait();
  TaskT t = tasks_->Get(*id)->Record();
  EXPECT_EQ(t.State, TaskFinished);
  EXPECT_GT(t.LastStart, 0);
  EXPECT_EQ(t.Parameters["lastTime"], 30);
  EXPECT_FALSE(tasks_->Get(*id)->HasCommandQueue());
  EXPECT_EQ(Connections("b1"), 0);
  EXPECT_EQ(FirstSection(dir_ / "bk" / "f.bak"), (std::array<int64_t, 3>{10, 30, 60}));

  bool announced = false;
  for (const auto& e : rec->Take()) {
    if (e.find("\"cmd\":\"updateTask\"") != std::string::npos &&
        e.find("\"TaskInst\":{\"id\":" + std::to_string(*id) +
               ",\"last_start\":" + std::to_string(t.LastStart) + "}") != std::string::npos)
      announced = true;
  }
  EXPECT_TRUE(announced);
  event::Event().Detach(key);

  // The next range starts at the newest row of the last run, which is written again.
  t.Parameters["rangeType"] = BackupNextRange;
  ASSERT_TRUE(tasks_->Update(t));
  ASSERT_TRUE(tasks_->Start(*id));
  Runs().Wait();
  EXPECT_EQ(tasks_->Get(*id)->State(), TaskFinished);
  EXPECT_EQ(FirstSection(dir_ / "bk" / "f.bak"), (std::array<int64_t, 3>{30, 30, 20}));
}

TEST_F(TaskRun, RestoreBringsTheRowsIntoAnotherBase) {
  MakeFilledBase("b1", {10, 20, 30});
  MakeBase("b2");
  auto b = tasks_->Add(BackupTask("b1", "*", folder()));
  ASSERT_TRUE(b);
  ASSERT_TRUE(tasks_->Start(*b));
  Runs().Wait();
  ASSERT_EQ(tasks_->Get(*b)->State(), TaskFinished);

  TaskT r = BackupTask("b2", "", folder());
  r.Typ = Restore;
  auto id = tasks_->Add(r);
  ASSERT_TRUE(id);
  ASSERT_TRUE(tasks_->Start(*id));
  Runs().Wait();
  EXPECT_EQ(tasks_->Get(*id)->State(), TaskFinished);
  EXPECT_EQ(Connections("b2"), 0);

  ASSERT_TRUE(velkorn::Bases.Connect("b2", -1));
  auto db = (*velkorn::Bases.Get("b2"))->Db();
  for (int64_t s : {1, 2}) {
    auto index = db->GetVar(s);
    ASSERT_TRUE(index) << s;
    auto snap = index->Snapshot();
    EXPECT_EQ(snap.Min, 10);
    EXPECT_EQ(snap.Max, 30);
  }
  ASSERT_TRUE(velkorn::Bases.Disconnect("b2", -1));
}

TEST_F(TaskRun, BadParametersFailTheStartAndReleaseTheBase) {
  MakeFilledBase("b1", {10});
  using zelt::structs::Doc;
  struct Case {
    const char* what;
    const char* key;
    Doc value;
    const cust_error::PrjError& want;
  } cases[] = {
      {"base name not a text", "baseName", 5, cust_error::IncorrectBaseName},
      {"no backup name", "backupName", nullptr, cust_error::IncorrectTaskBackupName},
      {"no backup path", "backupPath", nullptr, cust_error::IncorrectTaskBackupPath},
      {"series not a text", "series", true, cust_error::IncorrectSeriesList},
      {"bad series item", "series", "abc", cust_error::IncorrectSeriesList},
      {"no series of the base", "series", "77", cust_error::IncorrectSeriesList},
      {"path in the catalogue folder", "backupPath", (dir_ / "cfg").string(),
       cust_error::IncorrectTaskBackupPath},
      {"name into the log folder", "backupName", "../log/x", cust_error::IncorrectTaskBackupPath},
  };
  for (const auto& c : cases) {
    TaskT t = BackupTask("b1", "*", (dir_ / "bk").string());
    if (c.value.is_null()) {
      t.Parameters.erase(c.key);
    } else {
      t.Parameters[c.key] = c.value;
    }
    auto id = tasks_->Add(t);
    ASSERT_TRUE(id);
    auto st = tasks_->Start(*id);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(c.want)) << c.what << ": " << st.error().Message();
    EXPECT_EQ(tasks_->Get(*id)->State(), TaskFailed) << c.what;
    EXPECT_EQ(Connections("b1"), 0) << c.what;
  }
  EXPECT_EQ(Runs().Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log" / "x"));

  // A base the registry does not know: its error, and the task failed.
  auto id = tasks_->Add(BackupTask("nobase", "*", folder()));
  ASSERT_TRUE(id);
  auto st = tasks_->Start(*id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::IncorrectBaseName));
  EXPECT_EQ(tasks_->Get(*id)->State(), TaskFailed);
}

// Holds the publisher of the first backup progress line ("Tick", sent on the run's own thread)
// until Release.
class FirstTickGate : public event::ObserverI {
 public:
  void Notify(const std::shared_ptr<const event::EventT>& ev) override {
    if (ev->Type == event::BaseStatus) return;
    if (nlohmann::ordered_json(*ev).dump().find("\"Tick\"") == std::string::npos) return;
    std::unique_lock lk(mu_);
    if (reached_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  void WaitReached() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reached_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

// A paused run is stopped; until it has ended the task keeps it, and a start by a client or a
// schedule is refused (a second run would write the same file).
TEST_F(TaskRun, NoSecondRunBesideOneThatIsEnding) {
  MakeFilledBase("b1", {10, 20, 30});
  auto rec = std::make_shared<tcp_clien_api::testing::EventRecorder>();
  int64_t key = event::Event().Attach(rec);
  auto id = tasks_->Add(BackupTask("b1", "*", folder()));
  ASSERT_TRUE(id);
  ScheduleT s;
  s.Name = "s";
  s.TaskId = *id;
  s.StartTime = 4102444800000;
  s.Interval = "1h";
  auto sched = schedules_->Add(s);
  ASSERT_TRUE(sched);
  TaskPtr task = tasks_->Get(*id);
  // The run is held at its first progress line until the pause is on its way: a base this small
  // is backed up at once, and a pause sent after the run's end was no pause at all.
  auto gate = std::make_shared<FirstTickGate>();
  const int64_t gate_key = event::Event().Attach(gate);
  ASSERT_TRUE(tasks_->Start(*id));
  gate->WaitReached();
  task->Pause();
  gate->Release();
  event::Event().Detach(gate_key);
  // The run holds once it has taken the pause.
  auto held = [&] {
    for (const auto& e : rec->Seen()) {
      if (e.find("\"Status\":\"Pause\"") != std::string::npos) return true;
    }
    return false;
  };
  const bool paused = korvald::testing::PollUntil(held, std::chrono::seconds(10));
  event::Event().Detach(key);
  ASSERT_TRUE(paused);
  ASSERT_EQ(task->State(), TaskPaused);
  auto other = schedules_->Control(*sched, TaskRunning);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(cust_error::IncorrectTaskState));

  task->Stop();
  auto again = tasks_->Start(*id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(cust_error::IncorrectTaskState));
  Runs().Wait();
  EXPECT_EQ(task->State(), TaskIdle);
  EXPECT_EQ(schedules_->Get(*sched)->State, TaskIdle);
  EXPECT_EQ(Connections("b1"), 0);
  // Once it has ended a start works again.
  ASSERT_TRUE(tasks_->Start(*id));
  Runs().Wait();
  EXPECT_EQ(task->State(), TaskFinished);
}

TEST_F(TaskRun, CommandsThatDoNotApplyChangeNothing) {
  TaskT t = BackupTask("b1", "*", folder());
  auto idle = tasks_->Add(t);
  t.State = TaskRunning;
  auto running = tasks_->Add(t);
  ASSERT_TRUE(idle && running);
  // No run: pause and stop have nothing to send to.
  tasks_->Get(*idle)->Pause();
  tasks_->Get(*running)->Stop();
  EXPECT_EQ(tasks_->Get(*idle)->State(), TaskIdle);
  EXPECT_EQ(tasks_->Get(*running)->State(), TaskRunning);
  // A running task is left alone by a start.
  EXPECT_TRUE(tasks_->Start(*running));
  EXPECT_EQ(Runs().Count(), 0u);
}

}  // namespace
}  // namespace korvald::tasks
