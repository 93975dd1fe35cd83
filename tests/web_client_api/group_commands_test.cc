// Tag-group commands: request checks and their codes, the group and member round trips, and the
// events the handlers publish themselves (to every other socket, never to the requester).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "refused_call.h"
#include "web_fixture.h"

namespace korvald::web_client_api {
namespace {

using json = nlohmann::ordered_json;
using testing::ExpectRefused;
using testing::RefusedCall;

class GroupCommandsTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    MakeBase("b1");
    // Series 5 and 7 in b1; the base is closed again afterwards.
    ASSERT_TRUE(velkorn::Bases.Connect("b1", event::EventSystemT::kNoKey));
    auto b = velkorn::Bases.Get("b1");
    ASSERT_TRUE(b);
    AddSeries(*(*b)->Db(), 5);
    AddSeries(*(*b)->Db(), 7);
    ASSERT_TRUE(velkorn::Bases.Disconnect("b1", event::EventSystemT::kNoKey));
    requester_ = &NewSession();
    NewSession();  // the other socket, whose log shows the events
  }

  json Ok(const std::string& cmd, const json& p) {
    bool ok = false;
    OutPacketT out = Call(cmd, p, requester_, &ok);
    EXPECT_TRUE(ok) << cmd << ": " << out.Description;
    EXPECT_EQ(out.Code, 0) << cmd;
    return out.Param;
  }
  std::string AddGroup(const std::string& name, const std::string& comment = "") {
    json p = Ok("addTagGroup",
                {{"baseName", "b1"}, {"GroupInst", {{"name", name}, {"comment", comment}}}});
    return p["GroupInst"].value("id", "");
  }
  json Refs(const std::string& gid) {
    return Ok("getTagRefs", {{"baseName", "b1"}, {"groupId", gid}})["TagsInst"];
  }
  static json Ref(const json& seriesId) { return {{"seriesId", seriesId}}; }

  // The group events of the n-th session (base status events of b1's opening left out).
  std::vector<event::EventT> GroupEvents(size_t n) {
    std::vector<event::EventT> out;
    for (auto& ev : Log(n).Events()) {
      if (ev.Type != event::BaseStatus) out.push_back(std::move(ev));
    }
    return out;
  }
  // The event the other socket received last, checked to be a copy of `reply`.
  void ExpectPublished(int64_t kind, const OutPacketT& reply) {
    auto events = GroupEvents(1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Type, kind);
    const auto& ev = events.back().Event;
    EXPECT_EQ(ev["cmd"], reply.Command);
    EXPECT_EQ(ev["code"], 0);
    EXPECT_EQ(nlohmann::json(ev["p"]), nlohmann::json(reply.Param));
    EXPECT_TRUE(GroupEvents(0).empty()) << "the requester must not receive its own event";
  }

  SessionT* requester_ = nullptr;
};

TEST_F(GroupCommandsTest, RefusedRequestsReplyWithTheirCodeAndPublishNothing) {
  std::string gid = AddGroup("g");
  size_t before = GroupEvents(1).size();
  const json inst = {{"name", "n"}};
  const std::vector<RefusedCall> cases = {
      {"getGroup", json::array(), 11001},
      {"getGroup", {{"baseName", 1}}, 11002},
      {"getTagGroups", "x", 11001},
      {"getTagGroups", json::object(), 11002},
      {"getTagGroups", {{"baseName", "nope"}}, 10001},
      {"addTagGroup", {{"GroupInst", inst}}, 11002},
      {"addTagGroup", {{"baseName", "b1"}}, 18000},
      {"addTagGroup", {{"baseName", "b1"}, {"GroupInst", "n"}}, 18000},
      {"addTagGroup", {{"baseName", "b1"}, {"GroupInst", {{"comment", "c"}}}}, 18002},
      {"addTagGroup", {{"baseName", "nope"}, {"GroupInst", inst}}, 10001},
      {"updateTagGroup", {{"baseName", "b1"}, {"GroupInst", inst}}, 18001},
      {"updateTagGroup", {{"baseName", "b1"}, {"groupId", "g0"}, {"GroupInst", inst}}, 18001},
      {"updateTagGroup", {{"baseName", "nope"}, {"groupId", gid}, {"GroupInst", inst}}, 18001},
      {"updateTagGroup", {{"baseName", "b1"}, {"groupId", gid}}, 18000},
      {"removeTagGroup", {{"groupId", gid}}, 18001},
      {"removeGroup", {{"baseName", "b1"}, {"groupId", "g0"}}, 18005},
      {"removeGroup", {{"baseName", "nope"}, {"groupId", gid}}, 10001},
      {"getTagRefs", {{"baseName", "b1"}}, 18001},
      {"getTagRefs", {{"baseName", "b1"}, {"groupId", "g0"}}, 18005},
      {"addTagRefs", {{"baseName", "b1"}, {"groupId", gid}}, 18004},
      {"addTagRefs", {{"baseName", "b1"}, {"groupId", gid}, {"refInst", json::object()}}, 18004},
      {"addTagRefs", {{"baseName", "b1"}, {"groupId", gid}, {"refInst", {Ref("9")}}}, 16001},
      {"removeTagRefs", {{"baseName", "b1"}, {"refInst", json::array()}}, 18001},
      {"removeTagRefs", {{"baseName", "b1"}, {"groupId", gid}, {"refInst", 3}}, 18004},
  };
  for (const auto& c : cases) {
    bool ok = true;
    OutPacketT out = Call(c.cmd, c.p, requester_, &ok);
    ExpectRefused(c, out, ok);
    if (c.code == 11001) {
      EXPECT_EQ(out.Description, "#11001 bad packet");
    }
  }
  EXPECT_EQ(GroupEvents(1).size(), before);
  EXPECT_EQ(Ok("getTagGroups", {{"baseName", "b1"}})["GroupInst"].size(), 1u);
}

TEST_F(GroupCommandsTest, GroupsAreAddedChangedListedAndRemoved) {
  EXPECT_EQ(Ok("getGroup", {{"baseName", "whatever"}}), json::object());
  EXPECT_EQ(Ok("getTagGroups", {{"baseName", "b1"}}), json({{"GroupInst", json::array()}}));

  bool ok = false;
  OutPacketT added = Call(
      "addTagGroup", {{"baseName", "b1"}, {"GroupInst", {{"name", "pumps"}, {"comment", "c1"}}}},
      requester_, &ok);
  ASSERT_TRUE(ok) << added.Description;
  const json g = added.Param["GroupInst"];
  const std::string gid = g["id"];
  EXPECT_EQ(gid.rfind("g", 0), 0u) << gid;
  EXPECT_EQ(g["baseName"], "b1");
  EXPECT_EQ(g["name"], "pumps");
  EXPECT_EQ(g["comment"], "c1");
  ExpectPublished(event::AddGroup, added);
  EXPECT_EQ(Ok("getTagGroups", {{"baseName", "b1"}})["GroupInst"], json::array({g}));

  // Only the keys given change.
  OutPacketT updated = Call(
      "updateTagGroup", {{"baseName", "b1"}, {"groupId", gid}, {"GroupInst", {{"name", "valves"}}}},
      requester_, &ok);
  ASSERT_TRUE(ok) << updated.Description;
  EXPECT_EQ(updated.Param["GroupInst"]["name"], "valves");
  EXPECT_EQ(updated.Param["GroupInst"]["comment"], "c1");
  ExpectPublished(event::UpdateGroup, updated);
  EXPECT_EQ(Ok("getTagGroups", {{"baseName", "b1"}})["GroupInst"][0]["name"], "valves");

  // Both remove commands answer with the group as it was stored and take its members along.
  for (const char* cmd : {"removeGroup", "removeTagGroup"}) {
    std::string id = AddGroup(std::string("del-") + cmd, "c2");
    Ok("addTagRefs", {{"baseName", "b1"}, {"groupId", id}, {"refInst", {Ref("5")}}});
    OutPacketT removed = Call(cmd, {{"baseName", "b1"}, {"groupId", id}}, requester_, &ok);
    ASSERT_TRUE(ok) << cmd << ": " << removed.Description;
    EXPECT_EQ(removed.Param["GroupInst"]["name"], std::string("del-") + cmd);
    EXPECT_EQ(removed.Param["GroupInst"]["comment"], "c2");
    ExpectPublished(event::RemoveGroup, removed);
    EXPECT_EQ(Call("getTagRefs", {{"baseName", "b1"}, {"groupId", id}}, requester_).Code, 18005);
  }
  EXPECT_EQ(Ok("getTagGroups", {{"baseName", "b1"}})["GroupInst"].size(), 1u);
}

TEST_F(GroupCommandsTest, MembersAreAddedOncePerSeriesAndRemovedById) {
  std::string gid = AddGroup("g");
  json first = Ok("addTagRefs", {{"baseName", "b1"}, {"groupId", gid}, {"refInst", {Ref("5")}}});
  ASSERT_EQ(first["TagsInst"].size(), 1u);

  // Keys are matched ignoring case; series 5 is a member already, so only 7 is added.
  bool ok = false;
  OutPacketT added = Call("addTagRefs",
                          {{"baseName", "b1"},
                           {"groupId", gid},
                           {"refInst", {Ref("5"), {{"SERIESID", "7"}, {"other", 1}}}}},
                          requester_, &ok);
  ASSERT_TRUE(ok) << added.Description;
  EXPECT_EQ(added.Param["groupId"], gid);
  ASSERT_EQ(added.Param["TagsInst"].size(), 1u);
  const json seven = added.Param["TagsInst"][0];
  EXPECT_EQ(seven["seriesId"], "7");
  EXPECT_EQ(seven["baseName"], "b1");
  EXPECT_EQ(seven["id"].get<std::string>().rfind("l", 0), 0u);
  ExpectPublished(event::AddGroupTags, added);

  json refs = Refs(gid);
  ASSERT_EQ(refs.size(), 2u);
  std::vector<std::string> series;
  for (const auto& r : refs) series.push_back(r["seriesId"]);
  std::sort(series.begin(), series.end());
  EXPECT_EQ(series, (std::vector<std::string>{"5", "7"}));

  // An empty list adds nothing and is still announced.
  OutPacketT none =
      Call("addTagRefs", {{"baseName", "b1"}, {"groupId", gid}, {"refInst", json::array()}},
           requester_, &ok);
  ASSERT_TRUE(ok) << none.Description;
  EXPECT_EQ(none.Param["TagsInst"], json::array());
  ExpectPublished(event::AddGroupTags, none);

  // The remove form takes the series id as a number; the reply lists the members as given.
  json list = json::array();
  for (const auto& r : refs) list.push_back({{"Id", r["id"]}, {"seriesId", 1.9}});
  OutPacketT removed = Call(
      "removeTagRefs", {{"baseName", "b1"}, {"groupId", gid}, {"refInst", list}}, requester_, &ok);
  ASSERT_TRUE(ok) << removed.Description;
  ASSERT_EQ(removed.Param["TagsInst"].size(), 2u);
  EXPECT_EQ(removed.Param["TagsInst"][0]["id"], refs[0]["id"]);
  EXPECT_EQ(removed.Param["TagsInst"][0]["seriesId"], "1");
  ExpectPublished(event::RemoveGroupTags, removed);
  EXPECT_EQ(Refs(gid), json::array());

  // A member id that names nothing is refused by the store.
  OutPacketT gone =
      Call("removeTagRefs", {{"baseName", "b1"}, {"groupId", gid}, {"refInst", {{{"id", "l1"}}}}},
           requester_, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(gone.Code, 0);
}

TEST_F(GroupCommandsTest, ElementsThatCannotBeReadStoreNothing) {
  std::string gid = AddGroup("g");
  size_t before = GroupEvents(1).size();
  struct Case {
    const char* cmd;
    json elem;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"addTagRefs", Ref("5x"), 18001},       // not a decimal integer
      {"addTagRefs", Ref(5), 18000},          // a number where the add form wants a text
      {"addTagRefs", {{"id", true}}, 18000},  // any key of the wrong type
      {"addTagRefs", "5", 18000},             // not an object
      {"removeTagRefs", Ref("5"), 18000},     // a text where the remove form wants a number
      {"removeTagRefs", json::array(), 18000},
  };
  for (const auto& c : cases) {
    bool ok = true;
    // A good element first: nothing of the request is kept when a later one fails.
    json list = {Ref(c.cmd == std::string("addTagRefs") ? json("7") : json(7)), c.elem};
    OutPacketT out =
        Call(c.cmd, {{"baseName", "b1"}, {"groupId", gid}, {"refInst", list}}, requester_, &ok);
    EXPECT_FALSE(ok) << c.cmd << " " << c.elem.dump();
    EXPECT_EQ(out.Code, c.code) << c.cmd << " " << c.elem.dump();
    EXPECT_FALSE(out.Description.empty());
    if (c.code == 18000) {
      EXPECT_EQ(out.Description.find('#'), std::string::npos) << out.Description;
    }
  }
  EXPECT_EQ(Refs(gid), json::array());
  EXPECT_EQ(GroupEvents(1).size(), before);
}

}  // namespace
}  // namespace korvald::web_client_api
