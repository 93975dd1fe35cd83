// The series commands: ids chosen and given, defaults, checks made before anything changes, and
// the base each command opens and leaves held for the socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "Velkorn/bases.h"
#include "Velkorn/series_types.h"
#include "web_fixture.h"

namespace korvald::web_client_api {
namespace {

using json = nlohmann::ordered_json;

// Each test starts with base b1 made but closed. Commands go through the fixture's Call with a
// null session, and Engine reads b1's database to check what was stored.
class SeriesCommandsTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    MakeBase("b1");
  }

  // Runs `cmd` on base b1 and expects success.
  json Ok(const std::string& cmd, json p) {
    // Every request made through Ok is aimed at b1, overwriting any baseName the caller set.
    p["baseName"] = "b1";
    bool ok = false;
    // ok starts false so a handler that never reports success fails the check.
    OutPacketT out = Call(cmd, p, nullptr, &ok);
    EXPECT_TRUE(ok) << cmd << ": " << out.Description;
    EXPECT_EQ(out.Code, 0);
    return out.Param;
  }
  json Add(json inst) {
    // Only the series part of the reply is returned; the BaseInst beside it is dropped.
    return Ok("addSeries", {{"SeriesInst", std::move(inst)}}).at("SeriesInst");
  }

  std::shared_ptr<velkorn::Velkorn> Engine() {
    auto b = velkorn::Bases.Get("b1");
    // Db() is null while the base is closed, as the last test shows both before its first command
    // and after DisconnectAll.
    return b ? (*b)->Db() : nullptr;
  }
  size_t SeriesCount() {
    auto db = Engine();
    // Zero both when b1 is missing and when it is closed.
    return db ? db->Series().GetAll().size() : 0;
  }
};

TEST_F(SeriesCommandsTest, AddSeriesDefaultsAndChosenIds) {
  json first = Add(json::object());
  // With nothing given, the id is the lowest free one ("0"), the name copies that id, the type is
  // SANY and the class is 0.
  EXPECT_EQ(first, json({{"name", "0"},
                         {"type", velkorn::SANY},
                         {"id", "0"},
                         {"comment", ""},
                         {"view_time_mod", 0},
                         {"looping", {{"type", 0}, {"lt", ""}}},
                         {"class", 0}}));
  EXPECT_EQ(Add(json::object()).at("id"), "1");
  json given = Add({{"id", "3"},
                    {"name", ""},
                    {"type", velkorn::STRING},
                    {"comment", "c"},
                    {"view_time_mod", 1.9},
                    {"looping", {{"type", 2}, {"lt", "1h"}}}});
  EXPECT_EQ(given.at("name"), "");  // an empty name is kept
  // A STRING type gives class 1 where SANY gave 0.
  EXPECT_EQ(given.at("class"), 1);
  // 1.9 comes back as 1: only the whole part of view_time_mod is kept.
  EXPECT_EQ(given.at("view_time_mod"), 1);
  EXPECT_EQ(given.at("looping"), json({{"type", 2}, {"lt", "1h"}}));
  // The lowest free id; an "id" that is no text counts as absent.
  EXPECT_EQ(Add({{"id", 7}}).at("id"), "2");
  // Ids 0 to 3 are now taken, so the next free one is 4.
  EXPECT_EQ(Add(json::object()).at("id"), "4");

  // addSeries also answers with the base it acted on, under BaseInst.
  json reply = Ok("addSeries", {{"SeriesInst", {{"id", "9"}}}});
  EXPECT_EQ(reply.at("BaseInst").at("name"), "b1");
  auto stored = Engine()->Series().Load(3).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Looping.LifeTime, std::chrono::hours(1));
  // Ids 0, 1, 2, 3, 4 and 9: six series.
  EXPECT_EQ(SeriesCount(), 6u);
}

TEST_F(SeriesCommandsTest, RefusedRequestsChangeNothing) {
  Add({{"id", "1"}, {"type", velkorn::LINT}, {"name", "s1"}});
  struct Case {
    const char* cmd;
    json p;
    int64_t code;
  };
  // kNoBase carries every key but names an unknown base, so the base lookup is the only check it
  // can fail.
  const json kNoBase = {{"baseName", "nope"}, {"seriesId", "1"}, {"SeriesInst", json::object()}};
  auto on_b1 = [](json p) {
    p["baseName"] = "b1";
    return p;
  };
  // A p that is not an object gives 11001, and a missing or unknown base gives 11002 before
  // SeriesInst is looked at. A bad life time text gives 11000 on add but -1 on update.
  const Case cases[] = {
      {"addSeries", json::array(), 11001},
      {"addSeries", {{"SeriesInst", json::object()}}, 11002},
      {"addSeries", kNoBase, 11002},
      {"addSeries", on_b1({{"SeriesInst", 1}}), 11032},
      {"addSeries", on_b1({{"SeriesInst", {{"id", "x1"}}}}), 11037},
      {"addSeries", on_b1({{"SeriesInst", {{"type", velkorn::LTIME}}}}), 11034},
      {"addSeries", on_b1({{"SeriesInst", {{"type", 29}}}}), 11034},
      {"addSeries", on_b1({{"SeriesInst", {{"looping", {{"type", 2}}}}}}), 11046},
      {"addSeries", on_b1({{"SeriesInst", {{"looping", {{"lt", "soon"}}}}}}), 11000},
      {"addSeries", on_b1({{"SeriesInst", {{"id", "1"}}}}), 11030},  // id in use
      {"updateSeries", {{"seriesId", "1"}}, 11002},
      {"updateSeries", kNoBase, 11002},
      {"updateSeries", on_b1({{"SeriesInst", {{"name", "x"}}}}), 11030},
      {"updateSeries", on_b1({{"seriesId", "one"}, {"SeriesInst", {{"name", "x"}}}}), 11030},
      {"updateSeries", on_b1({{"seriesId", "5"}, {"SeriesInst", {{"name", "x"}}}}), 11030},
      {"updateSeries", on_b1({{"seriesId", "1"}}), 11032},
      {"updateSeries", on_b1({{"seriesId", "1"}, {"SeriesInst", {{"name", ""}}}}), 11033},
      // Another class than the series' own: the new name of the same request is not kept.
      {"updateSeries",
       on_b1({{"seriesId", "1"}, {"SeriesInst", {{"name", "x"}, {"type", velkorn::WSTRING}}}}),
       11034},
      {"updateSeries",
       on_b1({{"seriesId", "1"}, {"SeriesInst", {{"name", "x"}, {"type", velkorn::LTIME}}}}),
       11034},
      {"updateSeries",
       on_b1({{"seriesId", "1"}, {"SeriesInst", {{"name", "x"}, {"looping", {{"lt", "soon"}}}}}}),
       -1},
      {"removeSeries", on_b1({{"seriesId", 1}}), 11030},
      {"removeSeries", on_b1({{"seriesId", "5"}}), 11035},
      {"getSeries", on_b1({}), 11031},
      {"getSeries", on_b1({{"seriesName", "nope"}}), 11031},
      {"getSeriesById", on_b1({{"seriesId", 1}}), 11030},
      {"getSeriesById", on_b1({{"seriesId", "1x"}}), 11030},
      {"getSeriesById", on_b1({{"seriesId", "5"}}), 11031},
      {"getSeriesList", {{"baseName", 1}}, 11002},
  };
  // Taken once before and once after all cases; at(1) below shows GetAll is indexed by series id.
  const auto before = Engine()->Series().GetAll();
  for (const Case& c : cases) {
    // ok starts true so a handler that never clears it fails EXPECT_FALSE.
    bool ok = true;
    OutPacketT out = Call(c.cmd, c.p, nullptr, &ok);
    EXPECT_FALSE(ok) << c.cmd << " " << c.p.dump();
    EXPECT_EQ(out.Code, c.code) << c.cmd << " " << c.p.dump() << " " << out.Description;
    EXPECT_EQ(out.Param, json::object()) << c.cmd;
  }
  auto after = Engine()->Series().GetAll();
  ASSERT_EQ(after.size(), before.size());
  // Series 1 keeps the name and type it was added with, so no refused update wrote any part of its
  // request.
  EXPECT_EQ(after.at(1).Name, "s1");
  EXPECT_EQ(after.at(1).Type, velkorn::LINT);
}

TEST_F(SeriesCommandsTest, UpdateSeriesChangesOnlyTheNamedValues) {
  Add({{"id", "1"}, {"type", velkorn::LINT}, {"name", "s1"}, {"comment", "keep"}});
  json reply = Ok("updateSeries", {{"seriesId", "1"},
                                   {"SeriesInst",
                                    {{"name", "flow"},
                                     {"type", velkorn::LREAL},
                                     {"view_time_mod", 1},
                                     {"comment", 5},  // not a text: absent
                                     {"looping", {{"type", 2}, {"lt", "2h"}}}}}});
  const json& s = reply.at("SeriesInst");
  EXPECT_EQ(s.at("name"), "flow");
  EXPECT_EQ(s.at("type"), velkorn::LREAL);
  // The comment of 5 was no text, so the stored "keep" stays.
  EXPECT_EQ(s.at("comment"), "keep");
  EXPECT_EQ(s.at("looping"), json({{"type", 2}, {"lt", "2h"}}));
  EXPECT_EQ(reply.at("BaseInst").at("name"), "b1");
  auto stored = Engine()->Series().Load(1).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "flow");
  EXPECT_EQ(stored->ViewTimeMod, 1);
  EXPECT_EQ(stored->Looping.LifeTime, std::chrono::hours(2));

  // An empty life time text means no life time.
  Ok("updateSeries", {{"seriesId", "1"}, {"SeriesInst", {{"looping", {{"type", 1}}}}}});
  // Leaving lt out of the looping object does not keep the stored two hours: the life time becomes
  // zero.
  EXPECT_EQ(Engine()->Series().Load(1).value()->Looping.LifeTime, std::chrono::nanoseconds(0));
}

TEST_F(SeriesCommandsTest, ReadsAndRemove) {
  Add({{"id", "1"}, {"name", "a"}});
  Add({{"id", "2"}, {"name", "b"}});
  // getSeries looks up by name, getSeriesById by the id given as text.
  EXPECT_EQ(Ok("getSeries", {{"seriesName", "b"}}).at("SeriesInst").at("id"), "2");
  EXPECT_EQ(Ok("getSeriesById", {{"seriesId", "1"}}).at("SeriesInst").at("name"), "a");
  json list = Ok("getSeriesList", json::object()).at("SeriesList");
  ASSERT_EQ(list.size(), 2u);
  // The first listed is "a", which has both the lower id and was added first.
  EXPECT_EQ(list[0].at("name"), "a");

  json p = {{"baseName", "b1"}, {"seriesId", "1"}, {"extra", true}};
  bool ok = false;
  // Called directly so the exact request, extra key included, is at hand to compare with the
  // reply.
  OutPacketT removed = Call("removeSeries", p, nullptr, &ok);
  ASSERT_TRUE(ok) << removed.Description;
  EXPECT_EQ(removed.Param, p);  // the event's payload is the request as sent
  // Load of the removed id gives an empty result.
  EXPECT_FALSE(Engine()->Series().Load(1).value());
  EXPECT_EQ(Ok("getSeriesList", json::object()).at("SeriesList").size(), 1u);
}

TEST_F(SeriesCommandsTest, ACommandOpensAClosedBaseAndTheSocketKeepsIt) {
  ASSERT_EQ(Engine(), nullptr);
  // s is the socket that must end up holding b1.
  SessionT& s = NewSession();
  // Also a command that fails after the base is held leaves it held.
  EXPECT_EQ(Call("getSeries", {{"baseName", "b1"}, {"seriesName", "none"}}, &s).Code, 11031);
  ASSERT_NE(Engine(), nullptr);
  EXPECT_TRUE(s.Holds("b1"));
  Ok("getSeriesList", json::object());  // the same socket: no second connection
  auto base = velkorn::Bases.Get("b1");
  ASSERT_TRUE(base);
  // Still one connection, although two commands reached the base.
  EXPECT_EQ((*base)->GetConnectionsCount(), 1);
  s.DisconnectAll();
  // Once s lets go, no connection is left and the database is closed again.
  EXPECT_EQ(Engine(), nullptr);
}

}  // namespace
}  // namespace korvald::web_client_api
