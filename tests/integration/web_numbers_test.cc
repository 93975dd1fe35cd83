// Numbers that websocket clients send to the real binary: every number outside its field's range
// (after a millisecond series' scaling) gets the field's own error and changes nothing, the
// extremes that fit are taken exactly, and a record pointer of another series is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "integration/web_commands.h"

namespace korvald::testing {
namespace {

using nlohmann::json;

// Every test here starts from a fresh base "nb" that holds three series of different types and
// time scalings, so one command can be sent to each kind of series.
class WebNumbersTest : public WebCommandTest {
 protected:
  // The base "nb": series 1 LINT in engine units, 2 LREAL in milliseconds, 3 STRING.
  void SetUp() override {
    WebCommandTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so this stops the base
    // and series from being made over a failed login or connection.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakeBase("nb"));
    for (json inst : {json{{"id", "2"}, {"type", 10}, {"view_time_mod", 0}},
                      json{{"id", "3"}, {"type", 19}, {"view_time_mod", 1}}}) {
      // Each series is added with its own command, and a nonzero code stops SetUp at the series
      // that failed.
      json r = Cmd("addSeries", {{"baseName", "nb"}, {"SeriesInst", inst}});
      ASSERT_EQ(r["code"], 0) << r;
    }
  }

  // Builds the parameters of addRow with the default quality 192. `more` is merged last with
  // update, so a key in it (for example "q" or "nsOfTime") replaces or adds to the defaults.
  json Row(const std::string& series, json time, json value, json more = json::object()) {
    json p = {
        {"baseName", "nb"}, {"seriesId", series}, {"time", time}, {"q", 192}, {"value", value}};
    p.update(more);
    return p;
  }
  // Rows, series, bases, tasks, schedules and properties as the commands report them.
  json Everything() {
    // A snapshot of what the server reports. Comparing one taken before the bad commands with one
    // taken after shows that no refused command left a trace.
    json all = json::object();
    for (const char* s : {"1", "2", "3"}) {
      // Only the "p" part of each reply is kept, so the request id and codes do not take part in
      // the comparison.
      all["boundary"][s] = Cmd("getBoundary", {{"baseName", "nb"}, {"seriesId", s}})["p"];
    }
    all["series"] = Cmd("getSeriesList", {{"baseName", "nb"}})["p"];
    all["bases"] = Cmd("getBaseList", json::object())["p"];
    all["tasks"] = Cmd("getTaskList", json::object())["p"];
    all["schedules"] = Cmd("getScheduleList", json::object())["p"];
    all["props"] = Cmd("getPropsList", json::object())["p"];
    return all;
  }
};

TEST_F(WebNumbersTest, NumbersOutOfRangeGetTheirFieldsErrorAndChangeNothing) {
  // Two rows in series 1 and one in series 2 give the boundaries some content, so a partial write
  // by a refused command would show in the snapshot.
  for (json row : {Row("1", 10, 1), Row("1", 20, 2), Row("2", 5, 2.5)}) {
    ASSERT_EQ(Cmd("addRow", row)["code"], 0) << row;
  }
  json task = Cmd("addTask", {{"taskName", "t"},
                              {"parameters",
                               {{"baseName", "nb"},
                                {"backupName", "t.bk"},
                                {"backupPath", (dir_ / "out").string()},
                                {"series", "*"}}}});
  ASSERT_EQ(task["code"], 0) << task;
  // The task and schedule ids come from the replies, so the update commands below point at objects
  // that really exist.
  const int64_t taskId = task["p"]["TaskInst"]["id"];
  json sched =
      Cmd("addSchedule",
          {{"name", "s"}, {"taskId", taskId}, {"startTime", 4102444800000}, {"interval", "1h"}});
  ASSERT_EQ(sched["code"], 0) << sched;
  const int64_t schedId = sched["p"]["ScheduleInst"]["id"];
  // Taken only after every setup command, so the later comparison covers the bad cases alone.
  const json before = Everything();

  const json nb = {{"baseName", "nb"}};
  // Adds the base name to a parameter object. `with` works the same way but overrides keys of a
  // copy of `range` instead.
  auto in = [&](json p) {
    json out = nb;
    out.update(p);
    return out;
  };
  const json range = in({{"seriesId", "1"}, {"timeMin", 0}, {"timeMax", 100}});
  auto with = [](json p, json more) {
    p.update(more);
    return p;
  };
  // One command, its parameters and the exact code expected in its reply.
  struct Case {
    const char* cmd;
    json p;
    int64_t code;
  } cases[] = {
      {"addRow", Row("1", 1e300, 1), 11007},
      {"addRow", Row("1", -1e19, 1), 11007},
      {"addRow", Row("2", 9.3e15, 1.5), 11007},         // milliseconds beyond 64 bits
      {"addRow", Row("2", 9223372036855, 1.5), 11007},  // one millisecond too many
      {"addRow", Row("2", 1, 1.5, {{"nsOfTime", 1e300}}), 11007},
      {"addRow", Row("1", 30, 1, {{"q", 1e20}}), 11008},
      {"addRow", Row("1", 30, 1, {{"q", -1}}), 11008},
      {"addRow", Row("1", 30, 1, {{"q", 4294967296}}), 11008},
      {"getValue", in({{"seriesId", "1"}, {"time", 1e300}}), 11007},
      {"getCP", in({{"seriesId", "2"}, {"time", 9.3e15}}), 11007},
      {"getRange", with(range, {{"timeMin", -1e300}}), 11010},
      {"getRange", with(range, {{"timeMax", 1e19}}), 110011},
      {"getRange", in({{"seriesId", "2"}, {"timeMin", 0}, {"timeMax", 9.3e15}}), 110011},
      {"getRange", with(range, {{"dpi", 1e300}}), -1},
      {"getRange", with(range, {{"dpi", -4}}), 11001},
      {"deleteRow", in({{"seriesId", "1"}, {"timeStart", 1e300}}), 11007},
      {"deleteRow", in({{"seriesId", "1"}, {"timeStart", 0}, {"timeEnd", 1e300}}), 11007},
      {"getMath", with(range, {{"timeMin", 1e19}, {"algorithm", 3}}), 11010},
      {"getMath", with(range, {{"timeMax", -1e19}, {"algorithm", 3}}), 110011},
      {"getMath", with(range, {{"algorithm", 1e300}}), 11012},
      {"getTask", {{"id", 1e300}}, 15020},
      {"stateTask", {{"id", taskId}, {"state", 1e300}}, 15024},
      {"addTask", {{"taskName", "x"}, {"typ", 1e300}, {"parameters", json::object()}}, 15023},
      {"addTask",
       {{"taskName", "x"},
        {"parameters",
         {{"baseName", "nb"}, {"backupName", "x.bk"}, {"series", "*"}, {"startTime", 1e300}}}},
       15025},
      {"updateTask",
       {{"id", taskId}, {"TaskInst", {{"parameters", {{"endTime", -1e300}}}}}},
       15025},
      {"addSchedule",
       {{"name", "x"}, {"taskId", 1e300}, {"startTime", 0}, {"interval", "1h"}},
       15020},
      {"addSchedule",
       {{"name", "x"}, {"taskId", taskId}, {"startTime", 1e300}, {"interval", "1h"}},
       15045},
      {"addSchedule",
       {{"name", "x"},
        {"taskId", taskId},
        {"startTime", 0},
        {"interval", "1h"},
        {"jobType", 1e300}},
       15048},
      {"addSchedule",
       {{"name", "x"},
        {"taskId", taskId},
        {"startTime", 0},
        {"interval", "1h"},
        {"retryCount", 1e300}},
       15046},
      {"updateSchedule", {{"id", schedId}, {"ScheduleInst", {{"startTime", -1e19}}}}, 15045},
      {"updateSchedule", {{"id", schedId}, {"ScheduleInst", {{"retryCount", 1e19}}}}, 15046},
      {"updateProps", {{"PropsInst", {{"cpu", 1e300}}}}, 11043},
      {"updateProps", {{"PropsInst", {{"read_cache_size", -1e300}}}}, 11044},
      {"updateProps", {{"PropsInst", {{"port", 1e300}}}}, 11041},
      {"updateProps", {{"PropsInst", {{"web_client_api", {{"port", 1e300}}}}}}, 11041},
      {"updateProps", {{"PropsInst", {{"looping", {{"type", 258}, {"lt", "1d"}}}}}}, 11045},
      {"addSeries", in({{"SeriesInst", {{"id", "7"}, {"type", 1e300}}}}), 11034},
      {"addSeries", in({{"SeriesInst", {{"id", "7"}, {"view_time_mod", 1e300}}}}), 16005},
  };
  // EXPECT rather than ASSERT lets every case run, and each mismatch is printed with its command
  // and parameters.
  for (const Case& c : cases) {
    json r = Cmd(c.cmd, c.p);
    EXPECT_EQ(r["code"], c.code) << c.cmd << " " << c.p << "\n" << r;
  }
  // Made after all cases, so it fails if any one of them changed rows, series, bases, tasks,
  // schedules or properties.
  EXPECT_EQ(Everything(), before);
}

TEST_F(WebNumbersTest, ExtremesThatFitAreTakenExactly) {
  // Engine times near both ends of the 64-bit range, beyond the precision of a double.
  struct Case {
    // Each row goes to series 2, which is scaled in milliseconds. 9223372036854 ms with 775000 in
    // nsOfTime reaches 9223372036854775000 when a millisecond scales to a million units. That is
    // just under 2^63−1 = 9223372036854775807 and above 2^53, so a double cannot hold it exactly.
    // The values 4294967295 and 0 are the ends of the quality range that the bad cases probe with
    // 4294967296 and −1.
    int64_t ms, ns, q;
  } cases[] = {
      {9223372036854, 775000, 4294967295},
      {-9223372036854, -775000, 0},
  };
  for (const Case& c : cases) {
    json r = Cmd("addRow", Row("2", c.ms, 1.5, {{"nsOfTime", c.ns}, {"q", c.q}}));
    ASSERT_EQ(r["code"], 0) << r;
    // A pointer taken at the row's own time, and then a read of one record from it, returns that
    // row, so its fields can be compared exactly.
    json cp =
        Cmd("getCP", {{"baseName", "nb"}, {"seriesId", "2"}, {"time", c.ms}, {"nsOfTime", c.ns}});
    ASSERT_EQ(cp["code"], 0) << cp;
    json v = Cmd("getFromCP",
                 {{"baseName", "nb"}, {"seriesId", "2"}, {"cp", cp["p"]["CP"]}, {"limit", 1}});
    ASSERT_EQ(v["code"], 0) << v;
    const json& rec = v["p"]["Data"]["Recs"][0];
    EXPECT_EQ(rec["Time"], c.ms) << v;
    EXPECT_EQ(rec["NsOfTime"], c.ns) << v;
    EXPECT_EQ(rec["Q"], c.q) << v;
  }
}

TEST_F(WebNumbersTest, PointerOfAnotherSeriesIsRefused) {
  ASSERT_EQ(Cmd("addRow", Row("2", 5, 2.5))["code"], 0);
  // The pointer is taken at time 0, before the only row at time 5. Reading forward from it should
  // find that row with value 2.5.
  json cp = Cmd("getCP", {{"baseName", "nb"}, {"seriesId", "2"}, {"time", 0}});
  ASSERT_EQ(cp["code"], 0) << cp;
  const json from = {{"baseName", "nb"}, {"cp", cp["p"]["CP"]}, {"limit", 10}};
  json range = from;
  range.update({{"timeMin", 0}, {"timeMax", 100}});
  for (const char* cmd : {"getFromCP", "getRangeFromCP"}) {
    // getRangeFromCP gets the extra time bounds. Both requests are otherwise the same and differ
    // only in seriesId.
    json own = cmd == std::string("getFromCP") ? from : range;
    json other = own;
    own["seriesId"] = "2";
    other["seriesId"] = "3";
    json ok = Cmd(cmd, own);
    ASSERT_EQ(ok["code"], 0) << ok;
    EXPECT_EQ(ok["p"]["Data"]["Recs"][0]["Value"], 2.5) << ok;
    json refused = Cmd(cmd, other);
    // The pointer was made for series 2, so offering it with series 3 must be refused with this
    // code and description.
    EXPECT_EQ(refused["code"], 14004) << refused;
    EXPECT_EQ(refused["desc"], "#14004 incorrect CP");
  }
}

}  // namespace
}  // namespace korvald::testing
