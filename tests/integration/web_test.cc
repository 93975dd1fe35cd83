// The web API of the real binary: the HTTP login challenge and answer as a browser client computes
// them, the information endpoint, websockets opened with the session uid, the refusals, an
// event pushed from one socket to another, the query endpoints and the server summary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "integration/web_fixture.h"
#include "testing/poll.h"

namespace korvald::testing {
namespace {

TEST_F(WebTest, LoginInfoAndPlainRequests) {
  auto unknown = nlohmann::json::parse(Get("/login?login=nobody").body());
  EXPECT_EQ(unknown["status"], "ok");
  EXPECT_EQ(unknown["key"].get<std::string>().size(), 32u);
  EXPECT_EQ(Get("/login").body(), R"({"status":"error"})");
  EXPECT_EQ(Get("/login?login=admin&pass=wrong").body(), "#13002 incorrect login or password");
  EXPECT_EQ(Get("/login?token=").body(), "#13002 incorrect login or password");
  EXPECT_FALSE(Login().empty());

  auto info = Get("/info");
  EXPECT_EQ(info.result_int(), 200);
  auto j = nlohmann::json::parse(info.body());
  EXPECT_EQ(j["product"], "zorb");
  EXPECT_EQ(j["protocol"], 1);
  EXPECT_FALSE(j["server-version"].get<std::string>().empty());
  EXPECT_EQ(std::string(info["Access-Control-Allow-Origin"]), "*");

  auto post = Get("/login", http::verb::post);
  EXPECT_EQ(post.result_int(), 200);
  EXPECT_EQ(post.body(), "");
  EXPECT_EQ(std::string(post["Access-Control-Allow-Methods"]), "POST, GET, OPTIONS, PUT, DELETE");

  auto moved = Get("/a/../info");
  EXPECT_EQ(moved.result_int(), 301);
  EXPECT_EQ(std::string(moved[http::field::location]), "/info");
  EXPECT_EQ(Get("/api/unknown").body(), "");
}

TEST_F(WebTest, SocketsNeedALiveUid) {
  int status = 0;
  EXPECT_EQ(Open("", &status), nullptr);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(Open("f0123", &status), nullptr);
  EXPECT_EQ(status, 401);

  std::string uid = Login();
  auto a = Open(uid);
  auto b = Open(uid);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Roundtrip(R"({"cmd":"ping","id":"7"})"),
            R"({"cmd":"ping","id":"7","p":null,"code":0,"desc":""})");
  EXPECT_EQ(b->Roundtrip(R"({"cmd":"Ping","id":"8"})"),
            R"({"cmd":"Ping","id":"8","p":null,"code":11001,"desc":"#11001 bad packet"})");
  // No reply to frames that are not packets; the next one is still answered.
  a->ws.write(asio::buffer(std::string("not json")));
  a->ws.write(asio::buffer(std::string(R"({"cmd":"ping","id":9})")));
  EXPECT_EQ(a->Roundtrip(R"({"cmd":"ping","id":"10"})", true),
            R"({"cmd":"ping","id":"10","p":null,"code":0,"desc":""})");
  EXPECT_TRUE(a->ws.got_binary());

  a->ws.close(websocket::close_code::normal);
  // The uid opens no further socket once the server has seen one of its sockets end.
  EXPECT_TRUE(PollUntil([&] { return !Open(uid, &status); })) << status;
  EXPECT_EQ(status, 401);
  EXPECT_EQ(b->Roundtrip(R"({"cmd":"ping","id":"11"})"),
            R"({"cmd":"ping","id":"11","p":null,"code":0,"desc":""})");
}

TEST_F(WebTest, EventReachesTheOtherSocket) {
  auto a = Open(Login());
  auto b = Open(Login());
  ASSERT_TRUE(a && b);
  std::string reply =
      a->Roundtrip(R"({"cmd":"addUser","id":"1","p":{"login":"u1","password":"pw","name":"U"}})");
  auto r = nlohmann::json::parse(reply);
  ASSERT_EQ(r["code"], 0) << reply;
  auto ev = nlohmann::json::parse(b->Read());
  EXPECT_EQ(ev["type"], 6);
  EXPECT_EQ(ev["event"], r);
}

TEST_F(WebTest, QueriesOpenABaseOnlyForTheirAnswer) {
  const std::string login = Login();
  auto a = Open(login);
  ASSERT_TRUE(a);
  nlohmann::json add = {
      {"cmd", "addBase"},
      {"id", "1"},
      {"p", {{"baseName", "qb"}, {"db_size", "64mb"}, {"path", (dir_.path() / "bases").string()}}}};
  auto added = nlohmann::json::parse(a->Roundtrip(add.dump()));
  ASSERT_EQ(added["code"], 0) << added;

  const std::string uid = "&uid=" + login;
  EXPECT_EQ(Get("/api/getrange?baseName=%22qb%22&serId=1&timeMin=0&timeMax=9" + uid).body(),
            "incorrect dpi");
  EXPECT_EQ(Get("/api/getrange?baseName=qb&serId=1&timeMin=0&timeMax=9&dpi=-4" + uid).body(),
            "incorrect dpi");
  EXPECT_EQ(Get("/api/getrange?baseName=nobase&serId=1" + uid).body(), "#10001 base not found");
  EXPECT_EQ(Get("/api/getboundary?baseName=qb" + uid).body(), "incorrect serial id");
  auto none = Get("/api/GETBOUNDARY?baseName=qb&serId=5" + uid);
  EXPECT_EQ(none.result_int(), 200);
  EXPECT_EQ(none.body(), "");

  // The summary sees this socket and no open base: the queries closed "qb" again.
  // The base status events of the open and the close come first.
  auto info = nlohmann::json::parse(a->Roundtrip(R"({"cmd":"getServerInfo","id":"2"})"));
  while (info.contains("type")) info = nlohmann::json::parse(a->Read());
  ASSERT_EQ(info["code"], 0) << info;
  EXPECT_EQ(info["p"]["ServerInfo"]["CountOpenedBases"], 0);
  EXPECT_EQ(info["p"]["ServerInfo"]["ConnectionsToBases"], 0);
  EXPECT_GE(info["p"]["ServerInfo"]["WebApiConnections"], 1);
}

}  // namespace
}  // namespace korvald::testing
