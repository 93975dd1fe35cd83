// Looping types of bases and series on the real binary: only 0, 1 and 2 are taken, over the web
// and over TCP, when a base or series is made and when it is changed; a refused one changes
// nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "integration/tcp_client.h"
#include "integration/web_commands.h"

namespace korvald::testing {
namespace {

using nlohmann::json;

// Command bytes passed to TcpClient::Ack for making and changing bases and series.
enum Code : uint8_t { kBaseCreate = 1, kBaseUpdate = 6, kSeriesCreate = 8, kSeriesUpdate = 10 };

class LoopingTypeTest : public WebCommandTest {
 protected:
  // The looping object as web commands take it and as getBase and getSeriesById return it; `lt`
  // keeps one value so that cases differ only in type.
  json Looping(int64_t type, const std::string& lt = "30d") { return {{"type", type}, {"lt", lt}}; }
  json BaseLooping(const std::string& name) {
    return Cmd("getBase", {{"baseName", name}})["p"]["BaseInst"]["looping"];
  }
  // Always reads from base "lp", the one MakeBase creates.
  json SeriesLooping(const std::string& id) {
    return Cmd("getSeriesById",
               {{"baseName", "lp"}, {"seriesId", id}})["p"]["SeriesInst"]["looping"];
  }
};

TEST_F(LoopingTypeTest, OnlyKnownTypesAreTaken) {
  ASSERT_NO_FATAL_FAILURE(MakeBase("lp"));
  const std::string path = (dir_ / "bases").string();
  // Each web case carries one type outside 0 to 2 (300, 3 or -1) and must fail with code 11045.
  struct Case {
    const char* cmd;
    json p;
  } web[] = {
      {"addBase",
       {{"baseName", "x"}, {"path", path}, {"db_size", "64mb"}, {"looping", Looping(300)}}},
      {"addBase",
       {{"baseName", "x"}, {"path", path}, {"db_size", "64mb"}, {"looping", Looping(3)}}},
      {"updateBase", {{"baseName", "lp"}, {"BaseInst", {{"looping", Looping(3)}}}}},
      {"addSeries", {{"baseName", "lp"}, {"SeriesInst", {{"id", "2"}, {"looping", Looping(300)}}}}},
      {"updateSeries",
       {{"baseName", "lp"}, {"seriesId", "1"}, {"SeriesInst", {{"looping", Looping(-1)}}}}},
  };
  for (const Case& c : web) {
    json r = Cmd(c.cmd, c.p);
    EXPECT_EQ(r["code"], 11045) << c.cmd << " " << c.p << "\n" << r;
  }

  TcpClient tcp(tcp_port_);
  ASSERT_FALSE(tcp.LogIn("admin", password_).empty());
  const Bytes lt = Text("30d");
  // The byte just before `lt` holds the looping type: 3 here and 44 below, both outside the known
  // range.
  EXPECT_EQ(tcp.Ack(kBaseCreate,
                    Cat({Text("y"), Text(""), Text(path), Text("fs"), Text("64mb"), {3}, lt}))
                .error,
            "#11045 invalid looping type");
  EXPECT_EQ(
      tcp.Ack(kBaseUpdate, Cat({Text("lp"), Text(""), Text(""), Text(""), Text("64mb"), {44}, lt}))
          .error,
      "#11045 invalid looping type");
  // Create uses a new id (3) and update uses the existing series 1, so the type byte 255 is the
  // only cause of refusal.
  for (uint8_t code : {kSeriesCreate, kSeriesUpdate}) {
    const int64_t id = code == kSeriesCreate ? 3 : 1;
    Reply r =
        tcp.Ack(code, Cat({Text("lp"), I64(id), Text("s"), I64(4), {1}, Text(""), {255}, lt}));
    EXPECT_EQ(r.error, "incorrect series looping type") << int(code);
  }

  // Nothing was made or changed.
  json bases = Cmd("getBaseList", json::object())["p"]["BaseList"];
  // Only "lp" remains, because the web "x" and TCP "y" bases were both refused.
  EXPECT_EQ(bases.size(), 1u) << bases;
  EXPECT_EQ(BaseLooping("lp")["type"], 0);
  json series = Cmd("getSeriesList", {{"baseName", "lp"}})["p"]["SeriesList"];
  EXPECT_EQ(series.size(), 1u) << series;
  EXPECT_EQ(SeriesLooping("1")["type"], 0);

  // The known types are taken.
  json up = Cmd("updateBase", {{"baseName", "lp"}, {"BaseInst", {{"looping", Looping(2)}}}});
  EXPECT_EQ(up["code"], 0) << up;
  // The whole object is compared, so the stored `lt` must stay "30d" as well as the type becoming
  // 2.
  EXPECT_EQ(BaseLooping("lp"), Looping(2));
  // Same frame as the refused update except for type byte 1, which shows the refusal came from the
  // type alone.
  ASSERT_TRUE(
      tcp.Ack(kSeriesUpdate, Cat({Text("lp"), I64(1), Text("s"), I64(4), {1}, Text(""), {1}, lt}))
          .ok);
  EXPECT_EQ(SeriesLooping("1"), Looping(1));
}

}  // namespace
}  // namespace korvald::testing
