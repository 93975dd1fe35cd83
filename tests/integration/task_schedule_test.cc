// Backup tasks and their schedules on the real binary: tasks and schedules stored while running
// or paused work again after a restart, a legacy task takes updates after its first run, a failed
// schedule can go or be made ready by an update, a run's final state reaches only the schedule
// that started it, and the intervals a schedule needs (a once schedule none) are checked on add
// and update.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "integration/web_commands.h"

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
    WriteLegacyBackupTask(dir_.path(), "legacy", "bk", dir_ / "out", "legacy.bk");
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
    return PollUntil([&] { return TaskState(id) == state; });
  }
  bool ScheduleReaches(int64_t id, int64_t state) {
    return PollUntil([&] { return ScheduleState(id) == state; });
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

TEST_F(TaskScheduleTest, LegacyTaskTakesUpdatesAfterItsFirstRun) {
  ASSERT_NO_FATAL_FAILURE(MakeFilledBase());
  ASSERT_EQ(Cmd("stateTask", {{"id", 0}, {"state", 1}})["code"], 0);
  ASSERT_TRUE(TaskReaches(0, 4)) << Task(0);
  json r =
      Cmd("updateTask",
          {{"id", 0},
           {"TaskInst",
            {{"comment", "after its run"}, {"parameters", {{"rangeType", 1}, {"lastTime", 20}}}}}});
  ASSERT_EQ(r["code"], 0) << r;

  ASSERT_NO_FATAL_FAILURE(Restart());
  json t = Task(0);
  EXPECT_EQ(t["comment"], "after its run") << t;
  EXPECT_EQ(t["parameters"]["lastTime"], 20) << t;
  EXPECT_EQ(t["parameters"]["rangeType"], 1) << t;
}

TEST_F(TaskScheduleTest, FailedScheduleCanBeRemovedAndAnUpdateMakesItReady) {
  ASSERT_NO_FATAL_FAILURE(MakeFilledBase());
  // Restoring a file that is no backup: the run fails.
  const int64_t task = AddTask("notes.txt", 1);
  const int64_t gone = AddSchedule("gone", task);
  const int64_t kept = AddSchedule("kept", task);
  for (int64_t s : {gone, kept}) {
    ASSERT_EQ(Cmd("stateSchedule", {{"id", s}, {"state", 1}})["code"], 0);
    ASSERT_TRUE(ScheduleReaches(s, 3)) << Schedule(s);
  }
  json removed = Cmd("removeSchedule", {{"id", gone}});
  EXPECT_EQ(removed["code"], 0) << removed;
  json updated = Cmd("updateSchedule", {{"id", kept}, {"ScheduleInst", {{"comment", "retry"}}}});
  ASSERT_EQ(updated["code"], 0) << updated;
  EXPECT_EQ(updated["p"]["ScheduleInst"]["state"], 0);
  EXPECT_EQ(ScheduleState(kept), 0);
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

TEST_F(TaskScheduleTest, IntervalsAreCheckedForTheJobType) {
  ASSERT_NO_FATAL_FAILURE(MakeFilledBase());
  const int64_t task = AddTask("once.bk");
  struct Case {
    json fields;
    int64_t code;
  } adds[] = {
      {{{"jobType", 1}, {"interval", "0"}}, 15047},
      {{{"jobType", 1}, {"interval", "-1h"}}, 15047},
      {{{"jobType", 1}, {"interval", "500us"}}, 15047},
      {{{"jobType", 1}, {"interval", ""}}, 15047},
      {{{"jobType", 0}, {"interval", "soon"}}, 15047},
  };
  for (const Case& c : adds) {
    json p = {{"name", "x"}, {"taskId", task}, {"startTime", kFarFuture}};
    p.update(c.fields);
    EXPECT_EQ(Cmd("addSchedule", p)["code"], c.code) << p;
  }
  EXPECT_EQ(Cmd("getScheduleList", json::object())["p"]["ScheduleList"].size(), 0u);

  // A once schedule needs no interval.
  json once = Cmd("addSchedule", {{"name", "once"}, {"taskId", task}, {"startTime", kFarFuture}});
  ASSERT_EQ(once["code"], 0) << once;
  const int64_t id = once["p"]["ScheduleInst"]["id"];
  const int64_t repeat = AddSchedule("repeat", task);
  struct Update {
    int64_t id;
    json inst;
    int64_t code;
  } updates[] = {
      {repeat, {{"interval", "0s"}}, 15047}, {repeat, {{"interval", "-5m"}}, 15047},
      {id, {{"jobType", 1}}, 15047},  // no interval to repeat on
      {repeat, {{"name", "once"}}, 15041},   {id, {{"name", "repeat"}}, 15041},
  };
  for (const Update& u : updates) {
    json r = Cmd("updateSchedule", {{"id", u.id}, {"ScheduleInst", u.inst}});
    EXPECT_EQ(r["code"], u.code) << u.inst << r;
  }
  EXPECT_EQ(Schedule(repeat)["interval"], "1h");
  EXPECT_EQ(Schedule(repeat)["name"], "repeat");
  EXPECT_EQ(Schedule(id)["jobType"], 0);

  // Its run over, the job runner books it (its first pass at start): idle and disabled.
  ASSERT_EQ(Cmd("stateSchedule", {{"id", id}, {"state", 1}})["code"], 0);
  ASSERT_TRUE(ScheduleReaches(id, 4)) << Schedule(id);
  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    EditDocument(fs::path("cfg") / "schedules" / std::to_string(id), [](json& d) {
      d["state"] = 4;
      d["startTime"] = 0;
      d["enabled"] = true;
    });
  }));
  EXPECT_TRUE(PollUntil([&] {
    json s = Schedule(id);
    return s["state"] == 0 && s["enabled"] == false;
  })) << Schedule(id);
}

}  // namespace
}  // namespace korvald::testing
