// Task and schedule commands: the checks of each request with their codes, the default
// parameters shown and stored, changes that are refused whole, and the state commands that only
// apply where they can.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cust_error/catalogue.h"
#include "project/project.h"
#include "tasks/schedules.h"
#include "tasks/tasks.h"
#include "web_fixture.h"

namespace korvald::web_client_api {
namespace {

using json = nlohmann::ordered_json;

// One request expected to fail: the command, its "p" and the code of the reply.
struct Refusal {
  const char* cmd;
  json p;
  int64_t code;
};

// Task and schedule registries are loaded from files in the fixture's folder before base b1 is
// made; the counts checked below show each test starts with both empty.
class TaskCommandsTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    ASSERT_TRUE(tasks::Tasks.Load(project::Prj.DB, (dir_ / "db.tl").string()));
    ASSERT_TRUE(tasks::Schedules.Load(project::Prj.DB, (dir_ / "db.sl").string()));
    MakeBase("b1");
  }

  // Unlike the series tests, p is sent unchanged: these commands name their base, if at all,
  // inside the task parameters.
  json Ok(const std::string& cmd, const json& p) {
    bool ok = false;
    OutPacketT out = Call(cmd, p, nullptr, &ok);
    EXPECT_TRUE(ok) << cmd << ": " << out.Description;
    EXPECT_EQ(out.Code, 0) << cmd << ": " << out.Description;
    return out.Param;
  }
  void ExpectEachRefused(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      bool ok = true;
      OutPacketT out = Call(c.cmd, c.p, nullptr, &ok);
      EXPECT_FALSE(ok) << c.cmd << " " << c.p.dump();
      EXPECT_EQ(out.Code, c.code) << c.cmd << " " << c.p.dump() << ": " << out.Description;
      // rfind from position 0 matches only at the start, so the description must begin with "#",
      // the code and a space.
      EXPECT_EQ(out.Description.rfind("#" + std::to_string(c.code) + " ", 0), 0u)
          << out.Description;
      EXPECT_EQ(out.Param, json::object()) << c.cmd;
    }
  }

  static json BackupParams() { return {{"baseName", "b1"}, {"backupName", "b1"}, {"series", "*"}}; }
  // Gives -1 when the reply has no id, so later lookups fail instead of the test stopping.
  int64_t AddTask(int64_t typ = tasks::Backup, json params = BackupParams()) {
    json p = Ok("addTask", {{"taskName", "t"}, {"typ", typ}, {"parameters", params}});
    return p["TaskInst"].value("id", int64_t{-1});
  }
  static json ScheduleOf(int64_t taskId) {
    // A schedule that passes every check; startTime 1000.7 is stored as 1000.
    return {{"name", "s"}, {"taskId", taskId}, {"startTime", 1000.7}, {"interval", "1h"}};
  }
  // A task stored straight through the registry, with exactly these parameters.
  static int64_t StoreTask(json params, int64_t typ = tasks::Backup) {
    // Tasks.Add bypasses the commands' checks and defaults, so the stored parameters are exactly
    // those given.
    tasks::TaskT t;
    t.Name = "raw";
    t.Typ = typ;
    t.Parameters = std::move(params);
    auto id = tasks::Tasks.Add(t);
    EXPECT_TRUE(id);
    return id.value_or(-1);
  }
  static json StoredParams(int64_t id) {
    auto t = tasks::Tasks.Get(id);
    // A null json when no task has that id.
    return t ? json(t->Record().Parameters) : json();
  }
};

TEST_F(TaskCommandsTest, RequestsNamingAnIdAreCheckedInOrder) {
  int64_t task = AddTask();
  int64_t sched = Ok("addSchedule", ScheduleOf(task))["ScheduleInst"]["id"];
  std::vector<Refusal> cases;
  // All eight commands first refuse a p that is not an object, then an id given as text, before
  // any lookup.
  for (const char* cmd : {"getTask", "updateTask", "removeTask", "stateTask", "getSchedule",
                          "updateSchedule", "removeSchedule", "stateSchedule"}) {
    cases.push_back({cmd, json::array({1}), 11001});
    cases.push_back({cmd, {{"id", "1"}, {"state", 1}}, 15020});
  }
  for (const char* cmd : {"getTask", "updateTask", "stateTask", "removeTask", "getSchedule",
                          "updateSchedule", "stateSchedule"}) {
    // Every other key is present, so the unknown id 99 is the only thing that fails.
    cases.push_back(
        {cmd, {{"id", 99}, {"state", 1}, {"TaskInst", {}}, {"ScheduleInst", {}}}, 15022});
  }
  // removeSchedule reports an unknown id with its own code, 15042, instead of 15022.
  cases.push_back({"removeSchedule", {{"id", 99}}, 15042});
  // An id beyond the integer range is no id.
  cases.push_back({"getTask", {{"id", 1e300}}, 15020});
  cases.push_back({"getSchedule", {{"id", -1e300}}, 15020});
  // With a known id, a TaskInst that is not an object and a missing ScheduleInst both give 15026;
  // a state given as text and a missing one both give 15024.
  cases.push_back({"updateTask", {{"id", task}, {"TaskInst", "x"}}, 15026});
  cases.push_back({"updateSchedule", {{"id", sched}}, 15026});
  cases.push_back({"stateTask", {{"id", task}, {"state", "1"}}, 15024});
  cases.push_back({"stateSchedule", {{"id", sched}}, 15024});
  cases.push_back({"addTask", "x", 11001});
  cases.push_back({"addSchedule", 5, 11001});
  ExpectEachRefused(cases);
  // Ids are truncated toward zero.
  EXPECT_EQ(Ok("getTask", {{"id", task + 0.9}})["TaskInst"]["id"], task);
  // None of the refusals added or removed anything.
  EXPECT_EQ(tasks::Tasks.GetAll().size(), 1u);
  EXPECT_EQ(tasks::Schedules.GetAll().size(), 1u);
}

TEST_F(TaskCommandsTest, AddTaskChecksTypeAndParametersAndStoresTheDefaults) {
  // with erases each key given as null and sets every other one, so a single line can drop or
  // change one parameter of good.
  auto with = [](json params, const json& changes) {
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        params.erase(k);
      } else {
        params[k] = v;
      }
    }
    return params;
  };
  auto add = [](json params, int64_t typ = tasks::Backup) {
    return json{{"taskName", "t"}, {"typ", typ}, {"parameters", std::move(params)}};
  };
  const json good = BackupParams();
  // A missing taskName gives 15021, typ 2 gives 15023 and parameters that are no object give
  // 15025; the rest vary one parameter. An unknown base gives 10001, a baseName that is not text
  // 11002.
  ExpectEachRefused({
      {"addTask", {{"typ", 0}, {"parameters", good}}, 15021},
      {"addTask", add(good, 2), 15023},
      {"addTask", {{"taskName", "t"}, {"parameters", "x"}}, 15025},
      {"addTask", add(with(good, {{"series", nullptr}})), 15029},
      {"addTask", add(with(good, {{"series", ""}})), 15029},
      {"addTask", add(with(good, {{"baseName", 1}})), 11002},
      {"addTask", add(with(good, {{"baseName", "nope"}})), 10001},
      {"addTask", add(with(good, {{"backupName", ""}})), 15027},
      {"addTask", add(with(good, {{"backupName", nullptr}}), tasks::Restore), 15027},
      // A backup file is named inside the checked folder, never outside it.
      {"addTask", add(with(good, {{"backupName", "../../etc/x"}})), 15027},
      {"addTask", add(with(good, {{"backupName", ".."}})), 15027},
      {"addTask", add(with(good, {{"backupPath", "/etc/backups"}})), 15028},
      {"addTask", add(with(good, {{"backupPath", 3}})), 15028},
  });
  // Every refusal left the registry empty.
  EXPECT_TRUE(tasks::Tasks.GetAll().empty());

  // A restore needs no series list; "typ" defaults to a backup.
  AddTask(tasks::Restore, with(good, {{"series", nullptr}}));
  json p = Ok("addTask", {{"taskName", "t"}, {"comment", "c"}, {"parameters", good}});
  const json& t = p["TaskInst"];
  EXPECT_EQ(t["typ"], tasks::Backup);
  EXPECT_EQ(t["state"], tasks::TaskIdle);
  EXPECT_EQ(t["comment"], "c");
  // The three given keys plus backupPath "./" and zeros for rangeType, startTime, endTime and
  // lastTime.
  const nlohmann::json want = {{"baseName", "b1"},   {"backupName", "b1"}, {"series", "*"},
                               {"backupPath", "./"}, {"rangeType", 0},     {"startTime", 0},
                               {"endTime", 0},       {"lastTime", 0}};
  EXPECT_EQ(t["parameters"].dump(), want.dump());  // a map: keys in ascending order
  EXPECT_EQ(nlohmann::json(StoredParams(t["id"])), want);
  // getTaskList accepts a null p and lists both the restore and this backup.
  EXPECT_EQ(Ok("getTaskList", nullptr)["TaskList"].size(), 2u);
}

TEST_F(TaskCommandsTest, DefaultsAreShownWithoutChangingTheStoredTask) {
  // Two keys only, stored past the checks that would fill in the rest.
  int64_t id = StoreTask({{"baseName", "b1"}, {"rangeType", 2}});
  json shown = Ok("getTask", {{"id", id}})["TaskInst"]["parameters"];
  EXPECT_EQ(shown["rangeType"], 2);
  EXPECT_EQ(shown["backupPath"], "./");
  // All eight keys are shown: the six missing ones take their defaults and the stored rangeType 2
  // is kept.
  EXPECT_EQ(shown.size(), 8u);
  EXPECT_EQ(Ok("getTaskList", json::object())["TaskList"][0]["parameters"], shown);
  // The shown defaults were never written back.
  EXPECT_EQ(StoredParams(id), json({{"baseName", "b1"}, {"rangeType", 2}}));
}

TEST_F(TaskCommandsTest, UpdateTaskIsRefusedWholeOrStored) {
  int64_t id = AddTask();
  const json before = StoredParams(id);
  // Both refusals also carry a new name, so the unchanged name shows nothing of either request was
  // kept.
  ExpectEachRefused({
      {"updateTask",
       {{"id", id}, {"TaskInst", {{"name", "n"}, {"parameters", {{"x", 1}}}}}},
       15025},
      {"updateTask",
       {{"id", id}, {"TaskInst", {{"name", "n"}, {"parameters", {{"backupName", ""}}}}}},
       15027},
  });
  auto rec = tasks::Tasks.Get(id)->Record();
  EXPECT_EQ(rec.Name, "t");
  EXPECT_EQ(rec.Parameters, nlohmann::json(before));

  // The comment, stored empty by AddTask, is still empty after a request giving 5.
  json p =
      Ok("updateTask",
         {{"id", id},
          {"TaskInst", {{"name", "n2"}, {"comment", 5}, {"parameters", {{"series", "1,2"}}}}}});
  EXPECT_EQ(p["TaskInst"]["name"], "n2");
  EXPECT_EQ(p["TaskInst"]["parameters"]["series"], "1,2");
  rec = tasks::Tasks.Get(id)->Record();
  EXPECT_EQ(rec.Name, "n2");
  EXPECT_EQ(rec.Comment, "");
  EXPECT_EQ(rec.Parameters["series"], "1,2");

  // Without "parameters" nothing of them is checked: a task whose stored parameters would not
  // pass can still be renamed.
  int64_t raw = StoreTask({{"baseName", "gone"}});
  EXPECT_EQ(Ok("updateTask", {{"id", raw}, {"TaskInst", {{"name", "r"}}}})["TaskInst"]["name"],
            "r");
}

TEST_F(TaskCommandsTest, RemoveAndStateOfTasks) {
  int64_t id = AddTask();
  // A pause or stop that does not apply changes nothing and succeeds.
  for (int64_t state : {2, 0}) {
    EXPECT_EQ(Ok("stateTask", {{"id", id}, {"state", state}}), json::object());
    EXPECT_EQ(tasks::Tasks.Get(id)->State(), tasks::TaskIdle);
  }
  // 7 is not a known state and is refused.
  ExpectEachRefused({{"stateTask", {{"id", id}, {"state", 7}}, 15024}});

  // A start whose base has gone fails with the registry's error and leaves the task failed.
  ASSERT_TRUE(velkorn::Bases.Remove("b1"));
  // 1.5 acts as a start. With b1 removed the start fails with 11002, the code the series commands
  // give for a missing base.
  ExpectEachRefused({{"stateTask", {{"id", id}, {"state", 1.5}}, 11002}});
  EXPECT_EQ(tasks::Tasks.Get(id)->State(), tasks::TaskFailed);

  const json req = {{"id", id}, {"extra", {1, 2}}};
  // The reply echoes the request, extra key included.
  EXPECT_EQ(Ok("removeTask", req), req);
  EXPECT_EQ(tasks::Tasks.Get(id), nullptr);
}

TEST_F(TaskCommandsTest, AddScheduleChecksEachValue) {
  int64_t task = AddTask();
  // with(key, nullptr) drops that key from a valid schedule; any other value replaces it.
  auto with = [&](const char* key, json v) {
    json p = ScheduleOf(task);
    if (v.is_null()) {
      p.erase(key);
    } else {
      p[key] = std::move(v);
    }
    return p;
  };
  auto repeat = [](json p) {
    p["jobType"] = tasks::ScheduleRepeat;
    return p;
  };
  // A taskId missing or naming no task both give 15020; repeat sets jobType to ScheduleRepeat,
  // where a missing interval is refused with 15047.
  ExpectEachRefused({
      {"addSchedule", with("name", nullptr), 15044},
      {"addSchedule", with("jobType", 3), 15048},
      {"addSchedule", with("taskId", nullptr), 15020},
      {"addSchedule", with("taskId", task + 1), 15020},
      {"addSchedule", with("startTime", "1"), 15045},
      {"addSchedule", repeat(with("interval", nullptr)), 15047},
      {"addSchedule", with("interval", "soon"), 15047},
      {"addSchedule", with("retryCount", -1), 15046},
  });
  EXPECT_TRUE(tasks::Schedules.GetAll().empty());
  EXPECT_EQ(Ok("getScheduleList", json::object()), json({{"ScheduleList", json::array()}}));

  // interval "1d" replaces the "1h" of ScheduleOf and is echoed as given.
  json s = Ok("addSchedule", with("interval", "1d"))["ScheduleInst"];
  EXPECT_EQ(s["name"], "s");
  EXPECT_EQ(s["taskId"], task);
  // 1000.7 is stored as 1000.
  EXPECT_EQ(s["startTime"], 1000);
  EXPECT_EQ(s["interval"], "1d");
  // Values not given take defaults: ScheduleOnce, no retries, disabled and state 0.
  EXPECT_EQ(s["jobType"], tasks::ScheduleOnce);
  EXPECT_EQ(s["retryCount"], 0);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["state"], 0);
  // Names are unique among schedules.
  ExpectEachRefused({{"addSchedule", ScheduleOf(task), 15041}});
  // The list holds exactly the schedule as addSchedule answered it.
  EXPECT_EQ(Ok("getScheduleList", nullptr)["ScheduleList"], json::array({s}));
}

TEST_F(TaskCommandsTest, UpdateScheduleChangesOnlyWhatIsGivenAndValid) {
  int64_t task = AddTask();
  json p = ScheduleOf(task);
  p["enabled"] = true;
  p["jobType"] = 1;
  p["retryCount"] = 2;
  // Non-default values, so a refused update that wrote anything would show up below.
  const json before = Ok("addSchedule", p)["ScheduleInst"];
  const int64_t id = before["id"];
  auto update = [id](json inst) { return json{{"id", id}, {"ScheduleInst", std::move(inst)}}; };
  // Each refused update also renames the schedule to "x", so a kept name would show that part of
  // it was written.
  ExpectEachRefused({
      {"updateSchedule", update({{"name", "x"}, {"taskId", task + 1}}), 15020},
      {"updateSchedule", update({{"name", "x"}, {"jobType", 2}}), 15048},
      {"updateSchedule", update({{"name", "x"}, {"interval", "1x"}}), 15047},
      {"updateSchedule", update({{"name", "x"}, {"retryCount", -3}}), 15046},
  });
  EXPECT_EQ(Ok("getSchedule", {{"id", id}})["ScheduleInst"], before);

  // Keys of another type are passed over.
  json changed = Ok("updateSchedule", update({{"enabled", false}, {"name", 1}}))["ScheduleInst"];
  json want = before;
  want["enabled"] = false;
  EXPECT_EQ(changed, want);
  EXPECT_EQ(Ok("getSchedule", {{"id", id}})["ScheduleInst"], want);
}

TEST_F(TaskCommandsTest, RemoveAndStateOfSchedules) {
  int64_t task = AddTask();
  int64_t id = Ok("addSchedule", ScheduleOf(task))["ScheduleInst"]["id"];
  // Without its task the schedule's state command does nothing, whatever the state asked.
  ASSERT_TRUE(tasks::Tasks.Remove(task));
  // State 7 is accepted here, yet refused once the schedule has a task again.
  EXPECT_EQ(Ok("stateSchedule", {{"id", id}, {"state", 7}}), json::object());
  EXPECT_EQ(tasks::Schedules.Get(id)->State, 0);

  int64_t other = AddTask();
  // Pointing the schedule at a live task makes its state requests checked again.
  ASSERT_TRUE(Ok("updateSchedule", {{"id", id}, {"ScheduleInst", {{"taskId", other}}}}).size());
  ExpectEachRefused({{"stateSchedule", {{"id", id}, {"state", 7}}, 15024}});
  EXPECT_EQ(Ok("stateSchedule", {{"id", id}, {"state", 2}}), json::object());

  // A schedule whose run is not idle is kept.
  tasks::ScheduleT busy = *tasks::Schedules.Get(id);
  busy.Name = "busy";
  busy.State = 1;
  auto busyId = tasks::Schedules.Add(busy);
  ASSERT_TRUE(busyId);
  // The busy copy's refusal has its own code, 15043.
  ExpectEachRefused({{"removeSchedule", {{"id", *busyId}}, 15043}});

  const json req = {{"id", id}};
  // The reply echoes the request, and the idle schedule is then gone.
  EXPECT_EQ(Ok("removeSchedule", req), req);
  EXPECT_FALSE(tasks::Schedules.Get(id).has_value());
}

}  // namespace
}  // namespace korvald::web_client_api
