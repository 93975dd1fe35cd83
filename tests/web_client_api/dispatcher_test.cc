/*
 * Tests the dispatcher that routes packets through a handler table. Every handler is swapped for
 * Fake, which counts its runs and either succeeds or refuses. ping is answered without a handler.
 * Names the dispatcher does not accept get the 11001 reply with a null Param. Guarded commands are
 * checked against the session's account before any handler runs. A successful change is published
 * as an event to the other sessions' logs and not to the requester.
 */
#include "web_client_api/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Velkorn/bases.h"
#include "Velkorn/state_info/server_info.h"
#include "users/logins.h"
#include "web_client_api/web_fixture.h"

namespace korvald::web_client_api {
namespace {

// Globals shared across tests, so SetUp resets both.
std::atomic<int> runs{0};
bool succeeding = true;

HandlerResult Fake(const InPacketT&, SessionT&) {
  ++runs;
  // Even a refusal carrying a Param must publish nothing.
  if (!succeeding) return Refuse(RefusalT{0, "", {{"x", 1}}});
  return nlohmann::ordered_json{{"x", 1}};
}

class DispatcherTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    runs = 0;
    succeeding = true;
  }
  // "notACommand" is in the table yet still refused, as PingAndBadPackets checks.
  DispatcherT dispatcher_{HandlerMap{{"addUser", &Fake},
                                     {"addBase", &Fake},
                                     {"updateProps", &Fake},
                                     {"repairBase", &Fake},
                                     {"notACommand", &Fake}}};

  OutPacketT Send(const std::string& cmd, SessionT& s) {
    // The id "7" must come back unchanged in the reply.
    auto out = dispatcher_.Dispatch(InPacketT{cmd, "7", nlohmann::json::object()}, s);
    EXPECT_TRUE(out) << cmd;
    return out ? *out : OutPacketT{};
  }
};

TEST_F(DispatcherTest, PingAndBadPackets) {
  SessionT& s = NewSession("plain");
  OutPacketT ping = Send("ping", s);
  EXPECT_EQ(ping.Command, "ping");
  EXPECT_EQ(ping.Id, "7");
  EXPECT_EQ(ping.Code, 0);
  EXPECT_EQ(ping.Description, "");
  // Unknown, wrong case, empty, not in the table though registered, in the table but not
  // registered: all the same reply.
  for (const char* cmd : {"nope", "Ping", "", "notACommand", "stateSchedule"}) {
    OutPacketT out = Send(cmd, s);
    EXPECT_EQ(out.Command, cmd);
    EXPECT_EQ(out.Code, 11001) << cmd;
    EXPECT_EQ(out.Description, "#11001 bad packet") << cmd;
    EXPECT_TRUE(out.Param.is_null()) << cmd;
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, PermissionIsCheckedBeforeTheHandlerRuns) {
  SessionT& plain = NewSession("plain");
  SessionT& other = NewSession("admin");
  // Property changes and repairs are guarded like the account and base changes they are.
  for (const char* cmd : {"addBase", "updateProps", "repairBase"}) {
    OutPacketT out = Send(cmd, plain);
    EXPECT_EQ(out.Code, 13006) << cmd;
    EXPECT_EQ(out.Description, "#13006 permission denied") << cmd;
  }
  EXPECT_EQ(runs, 0);
  // Log(1) is the second session's log; a refused command publishes no event to it.
  EXPECT_TRUE(Log(1).Events().empty());
  (void)other;
}

TEST_F(DispatcherTest, SuccessPublishesToEveryOtherSocket) {
  SessionT& admin = NewSession("admin");
  NewSession("plain");
  OutPacketT out = Send("addUser", admin);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Log(0).Events().empty());
  auto events = Log(1).Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, event::AddUser);
  // The event is the reply itself: command, id, handler Param, code and description.
  EXPECT_EQ(events[0].Event.dump(), R"({"cmd":"addUser","id":"7","p":{"x":1},"code":0,"desc":""})");

  succeeding = false;
  Send("addUser", admin);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Log(1).Events().size(), 1u);  // a failure publishes nothing
}

TEST_F(DispatcherTest, FrameOfARemovedAccountIsDropped) {
  SessionT& s = NewSession("plain");
  ASSERT_TRUE(users::Users.Remove("plain"));
  // An empty optional means no reply is sent at all.
  EXPECT_FALSE(dispatcher_.Dispatch(InPacketT{"ping", "1", nullptr}, s));
}

TEST_F(DispatcherTest, PropsListReportsTheConfiguration) {
  OutPacketT out = Send("getPropsList", NewSession("plain"));
  ASSERT_TRUE(out.Param.contains("PropsList"));
  const auto& props = out.Param["PropsList"];
  for (const char* key : {"address", "base_auto_repair", "cpu", "db_path", "looping", "port",
                          "read_cache_size", "web_client_api"}) {
    EXPECT_TRUE(props.contains(key)) << key;
  }
  EXPECT_FALSE(props.contains("hot_start"));
  EXPECT_TRUE(props["web_client_api"].contains("timeout"));
}

TEST_F(DispatcherTest, ServerInfoCountsOpenBasesAndTheirConnections) {
  MakeBase("b1");
  MakeBase("b2");
  MakeBase("closed");
  // b1 connected under keys 1, 2 and 3 and b2 under key 1 give two open bases and four
  // connections; "closed" is never connected.
  for (int64_t key : {1, 2, 3}) ASSERT_TRUE(velkorn::Bases.Connect("b1", key));
  ASSERT_TRUE(velkorn::Bases.Connect("b2", 1));
  OutPacketT out = Send("getServerInfo", NewSession("plain"));
  EXPECT_EQ(out.Code, 0);
  const auto& info = out.Param.at("ServerInfo");
  EXPECT_EQ(info.at("CountOpenedBases"), 2);
  EXPECT_EQ(info.at("ConnectionsToBases"), 4);
  EXPECT_EQ(info.at("CacheMemSize"), "");
  EXPECT_EQ(info.at("IndexMemSize"), "");
  EXPECT_NE(info.at("TotalBaseMemUsage").get<std::string>().find('B'), std::string::npos);

  // The record's own form keeps its fields in declaration order.
  const auto form = state_info::ToJson(state_info::StateInfoT{});
  std::vector<std::string> keys;
  for (const auto& [k, v] : form.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"CacheMemSize", "IndexMemSize", "TotalBaseMemUsage",
                                            "CountOpenedBases", "ConnectionsToBases",
                                            "TcpConnectionsCount", "WebApiConnections"}));
}

}  // namespace
}  // namespace korvald::web_client_api
