/*
 * Tests the URL query interface: Api takes a command name and a map of query keys, and returns a
 * reply body and whether that body is JSON. The fixture builds a base with one filled series and
 * one empty one, closes the base, and issues a session uid for the administrator through
 * SessionsKey. Ask adds that uid to each query. The tests check that range and boundary reads open
 * a closed base only for the request and leave an open one as it was. They also check that
 * failures answer with plain text, and that only a live uid of an enabled account with the read
 * flag is served.
 */
#include "web_client_api/query_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/bases.h"
#include "Velkorn/velkorn.h"
#include "testing/main_folder.h"
#include "users/logins.h"
#include "web_client_api/uid_store.h"

namespace korvald::web_client_api {
namespace {

using nlohmann::json;

// Base "b" (4 rows per block) with series 1 holding rows at times 1..10 (value 10 x time) and
// series 2 without rows; closed again after the set-up.
class QueryApiTest : public korvald::testing::MainFolderFixture {
 protected:
  QueryApiTest() : MainFolderFixture("query") {}

  void SetUp() override {
    MainFolderFixture::SetUp();
    // The global time-out is saved here and set to one minute for the range reads. It is put back
    // after the folder fixture is torn down.
    saved_timeout_ = config::Cfg.DTimeout();
    SetTimeout(std::chrono::minutes(1));
    ASSERT_NO_FATAL_FAILURE(MakeBase("b"));
    // The base is connected under holder 7 only to write the rows, then disconnected, so that
    // every test starts with it closed.
    ASSERT_TRUE(velkorn::Bases.Connect("b", 7));
    auto db = Base()->Db();
    ASSERT_TRUE(db);
    ASSERT_NO_FATAL_FAILURE(AddSeries(*db, 1));
    ASSERT_NO_FATAL_FAILURE(AddSeries(*db, 2));
    const uint8_t q[4] = {0, 0, 0, 0};
    // Series 1 gets ten rows with value 10 × t at time t, so time 3 holds 30 and time 5 holds 50.
    for (int64_t t = 1; t <= 10; ++t) {
      ASSERT_TRUE(db->Add(1, t, tamv_types::Value(t * 10), std::span<const uint8_t, 4>(q)));
    }
    ASSERT_TRUE(velkorn::Bases.Disconnect("b", 7));
    ASSERT_EQ(Base()->Db(), nullptr);
    // The uid is issued at the current Unix time, so it is live while the test runs.
    auto uid = SessionsKey().Issue(*users::Users.Get("admin"), NowUnix());
    ASSERT_TRUE(uid);
    uid_ = *uid;
  }

  void TearDown() override {
    // The sessions are cleared, so that a uid does not outlive its test.
    SessionsKey().Clear();
    MainFolderFixture::TearDown();
    SetTimeout(saved_timeout_);
  }
  // The query time-out that range reads apply.
  static void SetTimeout(std::chrono::nanoseconds d) {
    config::Cfg.Update([d](config::CfgValuesT& v) { v.WebClientApi.DTimeout = d; });
  }

  // The query asked with the administrator's uid.
  QueryReplyT Ask(const std::string& cmd, QueryT query) const {
    // Sets the uid, replacing any uid already in the query.
    query["uid"] = uid_;
    return Api(cmd, query);
  }

  // Requires base b to exist, as SetUp makes it.
  static std::shared_ptr<velkorn::BaseT> Base() { return *velkorn::Bases.Get("b"); }

  std::chrono::nanoseconds saved_timeout_{};
  std::string uid_;
};

TEST_F(QueryApiTest, RangeOfAClosedBaseOpensItForTheRequestOnly) {
  // The base name may come in double quotes, and the command name matches in any case, since both
  // GETRANGE and getrange work.
  QueryReplyT r = Ask(
      "GETRANGE",
      {{"baseName", "\"b\""}, {"serId", "1"}, {"timeMin", "3"}, {"timeMax", "5"}, {"dpi", "0"}});
  ASSERT_TRUE(r.json) << r.body;
  json j = json::parse(r.body);
  // timeMin 3 and timeMax 5 are both inclusive, giving rows 3, 4 and 5, the last with value 50.
  ASSERT_EQ(j["Recs"].size(), 3u) << r.body;
  EXPECT_EQ(j["Recs"][0]["Time"], 3);
  EXPECT_EQ(j["Recs"][2]["Value"], 50);
  EXPECT_FALSE(j["StartCP"].get<std::string>().empty());
  EXPECT_EQ(j["HasContinuation"], false);
  // After the reply the base is closed again and holds no connection.
  EXPECT_EQ(Base()->Db(), nullptr);
  EXPECT_EQ(Base()->GetConnectionsCount(), 0);

  // A base some holder has open stays open with its count unchanged.
  ASSERT_TRUE(velkorn::Bases.Connect("b", 7));
  r = Ask("getrange",
          {{"baseName", "b"}, {"serId", "1"}, {"timeMin", "0"}, {"timeMax", "99"}, {"dpi", "0"}});
  // All ten rows fall within 0..99.
  EXPECT_EQ(json::parse(r.body)["Recs"].size(), 10u);
  EXPECT_NE(Base()->Db(), nullptr);
  // Still one connection, holder 7's, and the base stays open.
  EXPECT_EQ(Base()->GetConnectionsCount(), 1);
}

TEST_F(QueryApiTest, BoundaryKeysInOrder) {
  QueryReplyT r = Ask("getBoundary", {{"baseName", "b"}, {"serId", "1"}});
  ASSERT_TRUE(r.json) << r.body;
  // Parsed as ordered_json so that the keys are read in the order the body gives them.
  auto j = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Min", "Max", "Count", "Size", "StartCP", "EndCP"}));
  EXPECT_EQ(j["Min"], 1);
  EXPECT_EQ(j["Max"], 10);
  EXPECT_EQ(j["Count"], 10);
  EXPECT_NE(j["StartCP"], j["EndCP"]);
  EXPECT_EQ(Base()->Db(), nullptr);

  // A series without a block index: an empty body.
  r = Ask("getboundary", {{"baseName", "b"}, {"serId", "2"}});
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Base()->Db(), nullptr);
}

// Each failure answers its text with json false, and the base stays closed with no connection.
TEST_F(QueryApiTest, FailuresAnswerWithTheirText) {
  const QueryT range{{"baseName", "b"}, {"serId", "1"}, {"timeMin", "1"}, {"timeMax", "9"}};
  auto with = [](QueryT q, const std::string& k, const std::string& v) {
    q[k] = v;
    return q;
  };
  auto without = [](QueryT q, const std::string& k) {
    q.erase(k);
    return q;
  };
  struct Case {
    const char* cmd;
    QueryT query;
    std::string body;
  } cases[] = {
      {"getrange", with(range, "baseName", "nobase"), "#10001 base not found"},
      {"getrange", without(range, "baseName"), "#10001 base not found"},
      {"getrange", range, "incorrect dpi"},
      {"getrange", without(range, "timeMin"), "incorrect min"},
      {"getrange", without(with(range, "dpi", "1"), "timeMax"), "incorrect max"},
      {"getrange", with(with(range, "dpi", "0"), "serId", "99"), "incorrect serial id"},
      {"getboundary", without(range, "serId"), "incorrect serial id"},
      {"getrange", without(range, "serId"), "incorrect serial id"},
      {"unknown", with(range, "dpi", "0"), ""},
  };
  for (const Case& c : cases) {
    QueryReplyT r = Ask(c.cmd, c.query);
    EXPECT_EQ(r.body, c.body) << c.cmd;
    EXPECT_FALSE(r.json) << c.cmd;
  }
  // Unparsable numbers: the parser's text, which names the rejected text.
  for (const char* key : {"serId", "timeMin", "dpi"}) {
    // 1x in serId, timeMin or dpi fails number parsing, and the body quotes the rejected text.
    QueryReplyT r = Ask("getrange", with(with(range, "dpi", "0"), key, "1x"));
    EXPECT_NE(r.body.find("1x"), std::string::npos) << key << ": " << r.body;
  }
  EXPECT_EQ(Base()->Db(), nullptr);
  EXPECT_EQ(Base()->GetConnectionsCount(), 0);
}

TEST_F(QueryApiTest, OnlyALiveUidOfAnEnabledReaderIsServed) {
  const QueryT q{{"baseName", "b"}, {"serId", "1"}};
  auto ask = [&q](const std::string& uid) {
    QueryT with = q;
    with["uid"] = uid;
    return Api("getboundary", with).body;
  };
  const std::string denied = "#13006 permission denied";
  // No uid at all is denied.
  EXPECT_EQ(Api("getboundary", q).body, denied);
  // A uid that was never issued is denied too.
  EXPECT_EQ(ask("f1"), denied);
  auto plain = SessionsKey().Issue(*users::Users.Get("plain"), NowUnix());
  ASSERT_TRUE(plain);
  EXPECT_EQ(ask(*plain), denied);  // no URL-read flag

  // Disabling the account makes its uid denied at once, and enabling it again restores service.
  users::UserT admin = *users::Users.Get("admin");
  admin.Disabled = true;
  ASSERT_TRUE(users::Users.Set(admin));
  EXPECT_EQ(ask(uid_), denied);
  admin.Disabled = false;
  ASSERT_TRUE(users::Users.Set(admin));
  EXPECT_NE(ask(uid_), denied);

  // A uid whose socket ended carries no account any more.
  SessionsKey().SocketEnded(uid_, NowUnix());
  EXPECT_EQ(ask(uid_), denied);
  // None of the denied or served requests left a connection on the base.
  EXPECT_EQ(Base()->GetConnectionsCount(), 0);
}

}  // namespace
}  // namespace korvald::web_client_api
