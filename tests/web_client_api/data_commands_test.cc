// The data commands: time units of both time modes, typing of written values, the checks of
// request values and record pointers, deletes by span, boundary, aggregates, the name search, and
// which holder a command reads a base through.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/bases.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "Velkorn/record_pointer.h"
#include "Velkorn/series_types.h"
#include "web_client_api/data_params.h"
#include "web_client_api/json_int.h"
#include "web_fixture.h"

namespace korvald::web_client_api {
namespace {

using json = nlohmann::ordered_json;

// Nanoseconds per millisecond. In mode 0 the engine time is ms * kMs + ns, so 1500 ms and 250 ns
// become 1500000250.
constexpr int64_t kMs = 1000000;

// Each test gets base b1 held open under the sessionless key -1. It holds series 1 in millisecond
// mode and series 2 in engine units. The web timeout is raised to a minute and restored after
// WebFixture::TearDown.
class DataCommandsTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    saved_timeout_ = config::Cfg.DTimeout();
    SetTimeout(std::chrono::minutes(1));
    MakeBase("b1");
    // The fixture's own holder (the sessionless key) keeps b1 open while series are added.
    ASSERT_TRUE(velkorn::Bases.Connect("b1", -1));
    // held_ tells TearDown whether key -1 still holds b1. Release clears it, so the key is
    // disconnected at most once.
    held_ = true;
    AddTyped(1, velkorn::LINT, 0, "ms");      // millisecond mode
    AddTyped(2, velkorn::LINT, 1, "engine");  // engine units
  }
  void TearDown() override {
    if (held_) (void)velkorn::Bases.Disconnect("b1", -1);
    WebFixture::TearDown();
    SetTimeout(saved_timeout_);
  }
  static void SetTimeout(std::chrono::nanoseconds d) {
    config::Cfg.Update([d](config::CfgValuesT& v) { v.WebClientApi.DTimeout = d; });
  }
  void Release() {
    ASSERT_TRUE(velkorn::Bases.Disconnect("b1", -1));
    held_ = false;
  }

  // Returns null when Bases.Get finds nothing for the base. Tests rely on this after Release to
  // see that b1 is closed.
  std::shared_ptr<velkorn::Velkorn> Engine(const std::string& base = "b1") {
    auto b = velkorn::Bases.Get(base);
    return b ? (*b)->Db() : nullptr;
  }
  // ViewTimeMod picks the web time form of the series: 0 reads time as milliseconds plus a
  // nanosecond field, any other value as raw engine units.
  void AddTyped(int64_t id, int64_t type, int64_t mode, const std::string& name) {
    velkorn::SeriesT s;
    s.Id = id;
    s.Type = type;
    s.Name = name;
    s.ViewTimeMod = mode;
    ASSERT_TRUE(Engine()->Series().Add(s));
  }

  // Runs `cmd` on b1 and series `id`.
  OutPacketT Run(const std::string& cmd, json p, int64_t id = 1, bool* ok = nullptr) {
    // Defaults are added only when absent, so a case can override them with wrong types. A
    // non-object payload is sent unchanged so the bad-packet check can be reached.
    if (p.is_object() && !p.contains("baseName")) p["baseName"] = "b1";
    if (p.is_object() && !p.contains("seriesId")) p["seriesId"] = std::to_string(id);
    return Call(cmd, std::move(p), nullptr, ok);
  }
  json Ok(const std::string& cmd, json p, int64_t id = 1) {
    bool ok = false;
    OutPacketT out = Run(cmd, std::move(p), id, &ok);
    EXPECT_TRUE(ok) << cmd << ": " << out.Description;
    EXPECT_EQ(out.Code, 0) << cmd;
    return out.Param;
  }
  // nsOfTime is sent on every row but only matters for mode-0 series.
  void AddRow(int64_t id, double time, json value, double ns = 0, double q = 0) {
    Ok("addRow", {{"time", time}, {"nsOfTime", ns}, {"q", q}, {"value", std::move(value)}}, id);
  }

  bool held_ = false;
  std::chrono::nanoseconds saved_timeout_{0};
};

// EngineTime(mode, time, ns) returns nullopt rather than wrapping. kMax / kMs is 9223372036854 ms
// with remainder 775807 ns, which gives exactly kMax; one more nanosecond overflows.
TEST(DataTimeTest, WebAndEngineUnits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Mode 0: milliseconds plus a nanosecond remainder; other modes are engine units.
  EXPECT_EQ(EngineTime(0, 1500, 250), 1500 * kMs + 250);
  // Negative parts add with their signs: -2 * 1000000 - 5 = -2000005.
  EXPECT_EQ(EngineTime(0, -2, -5), -2 * kMs - 5);
  EXPECT_EQ(EngineTime(1, 1500, 250), 1500);
  EXPECT_EQ(EngineTime(1, kMin), kMin);
  // The ends of the range, and one step beyond each (no wrap).
  EXPECT_EQ(EngineTime(0, kMax / kMs, kMax % kMs), kMax);
  EXPECT_EQ(EngineTime(0, kMax / kMs, kMax % kMs + 1), std::nullopt);
  EXPECT_EQ(EngineTime(0, kMin / kMs, kMin % kMs), kMin);
  // kMin / kMs truncates to -9223372036854; one ms lower gives -9223372036855000000, below kMin.
  EXPECT_EQ(EngineTime(0, kMin / kMs - 1), std::nullopt);
  velkorn::RecT rec;
  // WebRec splits -3000007 with truncating division into -3 ms and -7 ns. The four Q bytes {0, 0,
  // 1, 2} read big-endian give 1 * 256 + 2 = 258.
  rec.Time = -(3 * kMs + 7);
  rec.Q = {0, 0, 1, 2};
  RecWebT w = WebRec(rec, 0);
  EXPECT_EQ(w.Time, -3);
  EXPECT_EQ(w.NsOfTime, -7);
  EXPECT_EQ(w.Q, 258u);
  // Any mode other than 0 passes the engine time through and reports NsOfTime as 0.
  w = WebRec(rec, 5);
  EXPECT_EQ(w.Time, rec.Time);
  EXPECT_EQ(w.NsOfTime, 0);
}

// IntOf takes the integer part of a JSON number, truncated toward zero (-2.7 gives -2, -0.5 gives
// 0). It yields nullopt when that part lies outside lo..hi. -2^63 is exactly kMin as a double,
// while 2^63 and uint64 1 << 63 exceed kMax.
TEST(JsonIntTest, IntegerPartInRangeOrNothing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    json v;
    int64_t lo, hi;
    std::optional<int64_t> want;
  } cases[] = {
      {1500.9, kMin, kMax, 1500},
      {-2.7, kMin, kMax, -2},
      {-9223372036854775808.0, kMin, kMax, kMin},  // -2^63 is in range, 2^63 is not
      {9223372036854775808.0, kMin, kMax, std::nullopt},
      {kMax, kMin, kMax, kMax},
      {uint64_t{1} << 63, kMin, kMax, std::nullopt},
      {1e300, kMin, kMax, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), kMin, kMax, std::nullopt},
      {2.9, 0, 2, 2},
      {3, 0, 2, std::nullopt},
      {-0.5, 0, 2, 0},
      {uint64_t{258}, 0, 255, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntOf(&c.v, c.lo, c.hi).Get(), c.want) << c.v << " in " << c.lo << ".." << c.hi;
  }
  // Another JSON type, or no value, is absent rather than out of range.
  const json text = "1";
  EXPECT_TRUE(IntOf(&text).IsAbsent());
  // Or substitutes its default only when the key is absent; an out-of-range value stays nullopt,
  // as the next line shows.
  EXPECT_EQ(IntOf(json::object(), "n").Or(7), 7);
  EXPECT_EQ(IntOf(json{{"n", 1e300}}, "n").Or(7), std::nullopt);
}

TEST_F(DataCommandsTest, TimeModesOfReadsAndPointers) {
  const int64_t m = 1700000000123, r = 456789;
  const int64_t e = 1700000000123457;  // engine units, exact as a JSON number
  AddRow(1, static_cast<double>(m), 10, static_cast<double>(r));
  AddRow(2, static_cast<double>(e), 20, 99);  // the nanosecond field is not read in mode 1
  auto db = Engine();
  ASSERT_TRUE(db);
  // The engine is read directly to prove the stored time is m * kMs + r before the web commands
  // are checked against it.
  auto stored = velkorn::GetValueAtTime(db->GetBlockList(), Resolved(db->GetBlockList(), 1),
                                        m * kMs + r, {}, false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Time, m * kMs + r);
  stored =
      velkorn::GetValueAtTime(db->GetBlockList(), Resolved(db->GetBlockList(), 2), e, {}, false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Time, e);

  // getValue reads backward from whole milliseconds (a fraction is cut): the row, r ns after
  // m ms, is found from m + 1 ms on.
  json v = Ok("getValue", {{"time", static_cast<double>(m + 1) + 0.7}}, 1).at("Data");
  EXPECT_EQ(v, json({{"Time", m}, {"NsOfTime", r}, {"Value", 10}, {"Q", 0}}));
  EXPECT_EQ(Run("getValue", {{"time", static_cast<double>(m)}}, 1).Code, -1);
  v = Ok("getValue", {{"time", static_cast<double>(e)}}, 2).at("Data");
  EXPECT_EQ(v, json({{"Time", e}, {"NsOfTime", 0}, {"Value", 20}, {"Q", 0}}));

  auto want = velkorn::GetCP(db->GetBlockList(), Resolved(db->GetBlockList(), 1), m * kMs + r);
  ASSERT_TRUE(want);
  // getCP must combine time and nsOfTime into the same engine time, giving the pointer text the
  // engine's GetCP gives.
  EXPECT_EQ(Ok("getCP", {{"time", static_cast<double>(m)}, {"nsOfTime", static_cast<double>(r)}})
                .at("CP"),
            want->String());
}

TEST_F(DataCommandsTest, AddRowTypesValuesAndQuality) {
  AddTyped(3, velkorn::BOOL, 1, "flag");
  AddTyped(4, velkorn::LREAL, 1, "real");
  AddTyped(5, velkorn::STRING, 1, "text");
  // q 192 is stored as the Q bytes {0, 0, 0, 0xC0}, and getRange gives back 192 from them.
  AddRow(3, 7, true, 0, 192);
  AddRow(5, 7, "hello <&>");
  auto db = Engine();
  auto raw =
      velkorn::GetValueAtTime(db->GetBlockList(), Resolved(db->GetBlockList(), 3), 7, {}, false);
  ASSERT_TRUE(raw);
  // A JSON boolean is typed as the 64-bit float 1.0; every BOOL decoder reads it as true.
  EXPECT_EQ(raw->Value, velkorn::ValueT(velkorn::Raw8{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(raw->Q, (std::array<uint8_t, 4>{0, 0, 0, 0xC0}));
  json range = Ok("getRange", {{"timeMin", 0}, {"timeMax", 100}}, 3).at("Data");
  ASSERT_EQ(range.at("Recs").size(), 1u);
  EXPECT_EQ(range.at("Recs")[0].at("Q"), 192);
  EXPECT_EQ(range.at("Recs")[0].at("Value"), true);
  EXPECT_EQ(Ok("getValue", {{"time", 7}}, 5).at("Data").at("Value"), "hello <&>");

  // A text written to an LREAL series is refused with code -1 and an empty Param, and nothing is
  // stored at time 1.
  OutPacketT bad = Run("addRow", {{"time", 1}, {"q", 0}, {"value", "no number"}}, 4);
  EXPECT_EQ(bad.Code, -1);
  EXPECT_FALSE(bad.Description.empty());
  EXPECT_EQ(bad.Param, json::object());
  EXPECT_FALSE(
      velkorn::GetValueAtTime(db->GetBlockList(), Resolved(db->GetBlockList(), 4), 1, {}, false));
}

TEST_F(DataCommandsTest, RequestValuesOfTheWrongTypeAreRefused) {
  AddRow(2, 10, 1);
  const std::string cp = Ok("getCP", {{"time", 10}}, 2).at("CP");
  struct Case {
    const char* cmd;
    json p;
    int64_t code;
  };
  // 11030 covers a numeric seriesId, a non-decimal text and an id with no series. 11007 covers a
  // missing or wrongly typed time. The defaulted baseName and seriesId are overridden only where a
  // case gives them.
  const Case cases[] = {
      {"getValue", json::array(), 11001},
      {"getValue", {{"baseName", 5}, {"time", 1}}, 11002},
      {"getValue", {{"seriesId", 2}, {"time", 1}}, 11030},
      {"getValue", {{"seriesId", "2x"}, {"time", 1}}, 11030},
      {"getValue", {{"seriesId", "99"}, {"time", 1}}, 11030},
      {"getValue", {{"baseName", "nobase"}, {"time", 1}}, 10001},
      {"getValue", {{"time", "1"}}, 11007},
      {"getCP", json::object(), 11007},
      {"getRange", {{"timeMin", "0"}, {"timeMax", 1}}, 11010},
      {"getRange", {{"timeMin", 0}}, 110011},
      {"getRangeFromCP", {{"cp", cp}, {"limit", 5}, {"timeMax", 1}}, 11010},
      {"getFromCP", {{"cp", 12}, {"limit", 5}}, 11009},
      {"getFromCP", {{"cp", "0000" + cp.substr(4)}, {"limit", 5}}, 14004},
      {"getFromCP", {{"cp", cp}}, 14003},  // no limit: the engine refuses 0
      {"addRow", {{"q", 0}, {"value", 1}}, 11007},
      {"addRow", {{"time", 1}, {"value", 1}}, 11008},
      {"addRow", {{"time", 1}, {"q", 0}}, 11005},
      {"addRow", {{"time", 1}, {"q", 0}, {"value", nullptr}}, 11005},
      {"deleteRow", {{"timeEnd", 5}}, 11007},
      {"getMath", {{"timeMin", 0}, {"timeMax", 20}}, 11012},
      {"findItems", {{"findString", 1}}, 11050},
  };
  for (const Case& c : cases) {
    bool ok = true;
    OutPacketT out = Run(c.cmd, c.p, 2, &ok);
    EXPECT_FALSE(ok) << c.cmd << " " << c.p.dump();
    EXPECT_EQ(out.Code, c.code) << c.cmd << " " << c.p.dump() << ": " << out.Description;
    EXPECT_EQ(out.Param, json::object()) << c.cmd;
  }
  // Descriptions take the form "#code text".
  EXPECT_EQ(Run("getValue", {{"baseName", "nobase"}, {"time", 1}}).Description,
            "#10001 base not found");
}

TEST_F(DataCommandsTest, PointersAreCheckedAgainstTheData) {
  for (int t = 1; t <= 6; ++t) AddRow(2, t, t);
  json first = Ok("getRange", {{"timeMin", 0}, {"timeMax", 100}}, 2).at("Data");
  ASSERT_EQ(first.at("Recs").size(), 6u);
  // Well-formed texts of pointers the data does not hold: past the data, inside a block, and a
  // block of another series.
  const std::string start = first.at("StartCP");
  velkorn::RecordPointerT good;
  ASSERT_TRUE(good.Decode(start));
  velkorn::RecordPointerT far = good, inside = good, other = good;
  far.Offset = int64_t{1} << 40;
  inside.Offset += 3;
  other.Id = 1;
  // Each bad pointer must be refused with 14004 by both getFromCP and getRangeFromCP.
  for (const auto& p : {far, inside, other}) {
    OutPacketT out = Run("getFromCP", {{"cp", p.String()}, {"limit", 10}}, 2);
    EXPECT_EQ(out.Code, 14004) << p.String();
    out = Run("getRangeFromCP",
              {{"cp", p.String()}, {"limit", 10}, {"timeMin", 0}, {"timeMax", 100}, {"dpi", 0}}, 2);
    EXPECT_EQ(out.Code, 14004) << p.String();
  }
  // The good pointer reads on: forward from the start, in pages of the limit.
  json page = Ok("getFromCP", {{"cp", start}, {"limit", 4}}, 2).at("Data");
  ASSERT_EQ(page.at("Recs").size(), 4u);
  EXPECT_TRUE(page.at("HasContinuation"));
  EXPECT_EQ(page.at("Recs")[0].at("Time"), 1);
  json window = Ok("getRangeFromCP",
                   {{"cp", start}, {"limit", 10}, {"timeMin", 2}, {"timeMax", 4}, {"direct", 1}}, 2)
                    .at("Data");
  // timeMin 2 and timeMax 4 are both inclusive, giving times 2, 3 and 4.
  ASSERT_EQ(window.at("Recs").size(), 3u);
  EXPECT_EQ(window.at("Recs")[2].at("Time"), 4);
}

TEST_F(DataCommandsTest, DeleteRowBySpanInMilliseconds) {
  for (int64_t ms : {500, 1000, 1500, 2000, 2500}) AddRow(1, static_cast<double>(ms), 1);
  AddRow(1, 3000, 1, 5);  // 3000 ms and 5 ns
  // The span is inclusive: 1000, 1500 and 2000 ms go, which counts 3.
  EXPECT_EQ(Ok("deleteRow", {{"timeStart", 1000}, {"timeEnd", 2000}}).at("Data"),
            json({{"count", 3}}));
  // Without an end only the rows at the start time go; the nanosecond field counts.
  EXPECT_EQ(Ok("deleteRow", {{"timeStart", 3000}}).at("Data"), json({{"count", 0}}));
  EXPECT_EQ(Ok("deleteRow", {{"timeStart", 3000}, {"nsOfTimeStart", 5}}).at("Data"),
            json({{"count", 1}}));
  json left = Ok("getRange", {{"timeMin", 0}, {"timeMax", 5000}}).at("Data").at("Recs");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].at("Time"), 500);
  EXPECT_EQ(left[1].at("Time"), 2500);
}

TEST_F(DataCommandsTest, BoundaryOfASeries) {
  for (int t = 1; t <= 6; ++t) AddRow(1, t * 1000, t);
  json b = Ok("getBoundary", json::object()).at("Data");
  EXPECT_EQ(b.at("Min"), 1000);
  EXPECT_EQ(b.at("Max"), 6000);
  EXPECT_EQ(b.at("Count"), 6);
  // StartCP and EndCP must equal the pointers getCP returns at time 0 and at the last row's time.
  EXPECT_EQ(b.at("StartCP"), Ok("getCP", {{"time", 0}}).at("CP"));
  EXPECT_EQ(b.at("EndCP"), Ok("getCP", {{"time", 6000}}).at("CP"));
  EXPECT_NE(b.at("Size").get<std::string>().find(" B"), std::string::npos);
  // Series 7 has no data in b1, which yields 16006.
  EXPECT_EQ(Run("getBoundary", json::object(), 7).Code, 16006);
  // A block index without a catalogue entry: engine units.
  ASSERT_TRUE(Engine()->Series().Delete(1));
  b = Ok("getBoundary", json::object(), 1).at("Data");
  EXPECT_EQ(b.at("Min"), 1000 * kMs);
  EXPECT_EQ(b.at("Max"), 6000 * kMs);
}

TEST_F(DataCommandsTest, ThinnedRangeAndAggregatesInEngineUnits) {
  for (int t = 0; t < 40; ++t) AddRow(1, t, t % 7);
  json plain = Ok("getRange", {{"timeMin", 0}, {"timeMax", 39}, {"dpi", 0}}).at("Data");
  EXPECT_EQ(plain.at("Recs").size(), 40u);
  // With dpi 8 the 40 rows are thinned to a smaller, non-empty set; with dpi 0 all 40 come back.
  json thin = Ok("getRange", {{"timeMin", 0}, {"timeMax", 39}, {"dpi", 8}}).at("Data");
  EXPECT_LT(thin.at("Recs").size(), 40u);
  EXPECT_GT(thin.at("Recs").size(), 0u);

  Release();  // nobody holds b1: getMath opens it for the socket
  ASSERT_EQ(Engine(), nullptr);
  SessionT& s = NewSession();
  // The limits are engine units even for this mode-0 series: 10 * kMs to 20 * kMs covers rows 10
  // to 20 ms. Their values t % 7 run 3..6, then 0..6, so the minimum is 0 and the maximum is 6.
  OutPacketT out = Call("getMath",
                        {{"baseName", "b1"},
                         {"seriesId", "1"},
                         {"timeMin", 10 * kMs},
                         {"timeMax", 20 * kMs},
                         {"algorithm", 3}},
                        &s);
  ASSERT_EQ(out.Code, 0) << out.Description;
  EXPECT_EQ(out.Param.at("Data").dump(), R"({"max":6,"min":0})");  // a map: ascending keys
  // The session opened b1 itself, so it now holds it.
  EXPECT_TRUE(s.Holds("b1"));
}

TEST_F(DataCommandsTest, BasesOpenedForTheSocketStayHeld) {
  AddRow(2, 1, 1);
  SessionT& s = NewSession();
  OutPacketT out = Call("getValue", {{"baseName", "b1"}, {"seriesId", "2"}, {"time", 1}}, &s);
  ASSERT_EQ(out.Code, 0) << out.Description;
  EXPECT_FALSE(s.Holds("b1"));  // open already: read through the fixture's holder

  Release();
  ASSERT_EQ(Engine(), nullptr);
  // With b1 closed, the read opens it for the session. DisconnectAll then closes it again.
  out = Call("getValue", {{"baseName", "b1"}, {"seriesId", "2"}, {"time", 1}}, &s);
  ASSERT_EQ(out.Code, 0) << out.Description;
  EXPECT_TRUE(s.Holds("b1"));
  EXPECT_NE(Engine(), nullptr);
  s.DisconnectAll();
  EXPECT_EQ(Engine(), nullptr);
}

TEST_F(DataCommandsTest, FindItemsSearchesBaseNamesAndOpenSeries) {
  MakeBase("temp_hall");
  MakeBase("closed");
  AddTyped(3, velkorn::LINT, 1, "Temp1");
  // The match ignores case and gives type 0 for a base and type 1 for a series, whose path is
  // base/series. The base "closed" is not open, so no series of it is searched.
  json hits = Ok("findItems", {{"findString", "TEMP"}}).at("FindItems");
  json want = json::array({json({{"type", 0}, {"name", "temp_hall"}, {"path", "temp_hall"}}),
                           json({{"type", 1}, {"name", "Temp1"}, {"path", "b1/Temp1"}})});
  // Bases come in no particular order.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE((hits == want) || (hits == json::array({want[1], want[0]}))) << hits.dump();
  // An empty text matches every base and every series of the open bases (b1: three series).
  EXPECT_EQ(Ok("findItems", {{"findString", ""}}).at("FindItems").size(), 3u + 3u);

  // Once stop is requested, findItems fails and leaves Param empty.
  stop_.request_stop();
  bool ok = true;
  OutPacketT out = Call("findItems", {{"findString", ""}}, nullptr, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.Param, json::object());
}

}  // namespace
}  // namespace korvald::web_client_api
