// Backup tasks and their schedules on the real binary: tasks and schedules stored while running
// or paused work again after a restart, and a run's final state reaches only the schedule that
// started it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "integration/web_commands.h"
#include "lintra/lintra.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A start time no test reaches: the job runner leaves such schedules alone.
constexpr int64_t kFarFuture = 4102444800000;  // 2100-01-01

class TaskScheduleTest : public WebCommandTest {
 protected:
  // The legacy task file holds the backup task 0 of the base "bk" into "out/legacy.bk"; its
  // parameters have no "lastTime".
  void BeforeStart() override {
    fs::create_directories(dir_ / "out");
    std::ofstream(dir_ / "out" / "notes.txt") << "not a backup";
    auto w = lintra::LintraT::NewFlow(1, -1);
    w.AddInt(1);
    w.AddInt(0);
    w.AddString("legacy");
    w.AddString("");
    w.AddInt64(0);
    w.AddInt64(0);
    w.AddInt(0);
    w.AddInt(0);
    lintra::MapT m;
    m["baseName"] = lintra::MapValue("bk");
    m["backupPath"] = lintra::MapValue((dir_ / "out").string());
    m["backupName"] = lintra::MapValue("legacy.bk");
    m["series"] = lintra::MapValue("*");
    w.AddMap(m);
    auto pack = w.GetPack();
    std::ofstream(dir_ / "db.tl", std::ios::binary)
        .write(reinterpret_cast<const char*>(pack.data()),
               static_cast<std::streamsize>(pack.size()));
  }

  // The base "bk" with three rows in series 1.
  void MakeFilledBase() {
    ASSERT_NO_FATAL_FAILURE(MakeBase("bk"));
    for (int64_t t : {10, 20, 30}) {
      json r = Cmd("addRow",
                   {{"baseName", "bk"}, {"seriesId", "1"}, {"time", t}, {"q", 192}, {"value", t}});
      ASSERT_EQ(r["code"], 0) << r;
    }
  }

  // A new task of type `typ` on "bk" with the file `name` in "out"; its id.
  int64_t AddTask(const std::string& name, int typ = 0) {
    json r = Cmd("addTask", {{"taskName", name},
                             {"typ", typ},
                             {"parameters",
                              {{"baseName", "bk"},
                               {"backupPath", (dir_ / "out").string()},
                               {"backupName", name},
                               {"series", "*"}}}});
    EXPECT_EQ(r["code"], 0) << r;
    return r["p"]["TaskInst"].value("id", int64_t{-1});
  }
  // A new disabled schedule of `task`, not due before 2100, with `fields` over the defaults.
  int64_t AddSchedule(const std::string& name, int64_t task, json fields = json::object()) {
    json p = {{"name", name}, {"taskId", task},   {"enabled", false},
              {"jobType", 1}, {"interval", "1h"}, {"startTime", kFarFuture}};
    p.update(fields);
    json r = Cmd("addSchedule", p);
    EXPECT_EQ(r["code"], 0) << r;
    return r["p"]["ScheduleInst"].value("id", int64_t{-1});
  }

  json Task(int64_t id) { return Cmd("getTask", {{"id", id}})["p"]["TaskInst"]; }
  json Schedule(int64_t id) { return Cmd("getSchedule", {{"id", id}})["p"]["ScheduleInst"]; }
  int64_t TaskState(int64_t id) { return Task(id).value("state", int64_t{-1}); }
  int64_t ScheduleState(int64_t id) { return Schedule(id).value("state", int64_t{-1}); }
  bool TaskReaches(int64_t id, int64_t state) {
    return WaitUntil([&] { return TaskState(id) == state; });
  }
  bool ScheduleReaches(int64_t id, int64_t state) {
    return WaitUntil([&] { return ScheduleState(id) == state; });
  }
};

TEST_F(TaskScheduleTest, RunsStoredAsRunningOrPausedAreStoppedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(MakeFilledBase());
  const int64_t running = AddTask("running.bk");
  const int64_t paused = AddTask("paused.bk");
  const int64_t scheduled = AddTask("scheduled.bk");
  const int64_t due = AddSchedule("due", scheduled);
  const int64_t held = AddSchedule("held", scheduled);

  // As the server leaves them when it stops while their runs go on after an update.
  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    EditDocument(fs::path("cfg") / "tasks" / std::to_string(running),
                 [](json& d) { d["state"] = 1; });
    EditDocument(fs::path("cfg") / "tasks" / std::to_string(paused),
                 [](json& d) { d["state"] = 2; });
    EditDocument(fs::path("cfg") / "schedules" / std::to_string(due), [](json& d) {
      d["state"] = 1;
      d["enabled"] = true;
      d["startTime"] = 0;
    });
    EditDocument(fs::path("cfg") / "schedules" / std::to_string(held),
                 [](json& d) { d["state"] = 2; });
  }));

  EXPECT_EQ(TaskState(running), 0);
  EXPECT_EQ(TaskState(paused), 0);
  // The job runner's first pass starts the due schedule again.
  EXPECT_TRUE(ScheduleReaches(due, 4)) << Schedule(due);
  EXPECT_GT(Schedule(due).value("lastTime", int64_t{0}), 0);
  EXPECT_EQ(ScheduleState(held), 0);
  EXPECT_EQ(Cmd("removeSchedule", {{"id", held}})["code"], 0);

  // Start, stop and remove work on them.
  json started = Cmd("stateTask", {{"id", running}, {"state", 1}});
  EXPECT_EQ(started["code"], 0) << started;
  EXPECT_TRUE(TaskReaches(running, 4)) << Task(running);
  EXPECT_TRUE(fs::exists(dir_ / "out" / "running.bk"));
  EXPECT_EQ(Cmd("stateTask", {{"id", paused}, {"state", 0}})["code"], 0);
  EXPECT_EQ(Cmd("removeTask", {{"id", running}})["code"], 0);
  EXPECT_EQ(Cmd("removeTask", {{"id", paused}})["code"], 0);
}

TEST_F(TaskScheduleTest, RunStatesReachOnlyTheScheduleThatStartedTheRun) {
  ASSERT_NO_FATAL_FAILURE(MakeFilledBase());
  const int64_t task = AddTask("shared.bk");
  const int64_t first = AddSchedule("first", task);
  const int64_t second = AddSchedule("second", task);
  for (int64_t s : {first, second}) {
    ASSERT_EQ(Cmd("stateSchedule", {{"id", s}, {"state", 1}})["code"], 0);
    EXPECT_TRUE(ScheduleReaches(s, 4)) << Schedule(s);
  }
  // A run a client starts, failing here (its file is no backup), changes no schedule.
  json moved = Cmd("updateTask",
                   {{"id", task}, {"TaskInst", {{"parameters", {{"backupName", "notes.txt"}}}}}});
  ASSERT_EQ(moved["code"], 0) << moved;
  ASSERT_EQ(Cmd("stateTask", {{"id", task}, {"state", 1}})["code"], 0);
  ASSERT_TRUE(TaskReaches(task, 3));
  EXPECT_EQ(ScheduleState(first), 4);
  EXPECT_EQ(ScheduleState(second), 4);
}

}  // namespace
}  // namespace korvald::testing
