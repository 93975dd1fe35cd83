// The tag-group commands over the command loop: groups and members added, changed, listed and
// removed with their exact replies, the refusal of every missing field and bad count (an
// announced count reserves nothing), and the events of the changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Velkorn/bases.h"
#include "event/event_system.h"
#include "group/group.h"
#include "tcp_clien_api/base_fixture.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/event_recorder.h"
#include "tcp_clien_api/refused_request.h"
#include "tcp_clien_api/serve.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Cmd;
using testing::Data;
using testing::ErrorBytes;
using testing::EventRecorder;
using ::testing::HasSubstr;
using testing::I64;
using testing::kAck;
using ::testing::MatchesRegex;
using testing::Serve;
using testing::Text;
using json = nlohmann::json;

// Fixture for the group commands: each test gets the bases "plant" (series 5 and 7) and "empty",
// and an event recorder attached to the global event system for the test's length.
class GroupCommandsTest : public testing::BaseFixture {
 protected:
  void SetUp() override {
    BaseFixture::SetUp();
    MakeBase("plant");
    MakeBase("empty");
    // "plant" has the series 5 and 7 and is closed again before the commands.
    auto key = DBs().Connect("plant");
    ASSERT_TRUE(key);
    AddSeries(**DBs().Get(*key), 5);
    AddSeries(**DBs().Get(*key), 7);
    ASSERT_TRUE(DBs().Disconnect(*key));
    // The recorder is attached only after the bases are prepared, so the first Events() call
    // starts from what the test itself does.
    recorder_ = std::make_shared<EventRecorder>();
    // The key from Attach is kept so TearDown can detach this recorder and no other.
    key_ = event::Event().Attach(recorder_);
  }
  void TearDown() override {
    // Detaching comes before the base fixture's teardown, the reverse of the order in SetUp.
    event::Event().Detach(key_);
    BaseFixture::TearDown();
  }

  // GroupAdd; returns the new id from the data packet.
  static std::string AddGroup(const std::string& name, const std::string& comment) {
    // A group id reply is the type byte 0x00, a 4-byte packet length and a 4-byte text length,
    // then the id; for id "g12" that is 9 + 3 = 12 bytes.
    Bytes out = Serve(Cmd(GroupAdd, Cat({Text("plant"), Text(name), Text(comment)})), "plain");
    EXPECT_GE(out.size(), 9u);
    // An error reply (type byte 0x01) or a reply shorter than the header yields an empty id, and
    // the size check above has already failed the test.
    if (out.size() < 9 || out[0] != 0x00) return "";
    std::string id(out.begin() + 9, out.end());
    EXPECT_EQ(Data(Text(id)), out);
    return id;
  }

  static Bytes AddRefs(const std::string& group, std::vector<int64_t> series) {
    // The count field is taken from the vector's size, so it always matches the entries sent; an
    // empty vector sends count 0 and no entries.
    Bytes req = Cat({Text("plant"), Text(group), I64(static_cast<int64_t>(series.size()))});
    for (int64_t s : series) req = Cat({req, I64(s)});
    return Cmd(GroupAddRefs, req);
  }
  static Bytes RemoveRefs(const std::string& group, const std::vector<std::string>& ids) {
    Bytes req = Cat({Text("plant"), Text(group), I64(static_cast<int64_t>(ids.size()))});
    // Members are removed by their member ids, sent as texts, not by series id.
    for (const auto& id : ids) req = Cat({req, Text(id)});
    return Cmd(GroupRemoveRefs, req);
  }

  static std::vector<group::TagRefInfoT> Members(const std::string& group) {
    // Reads the members from the store directly, not through a command, so the replies can be
    // checked against what was really stored.
    auto refs = group::GetGroupTagRefs("plant", group);
    EXPECT_TRUE(refs) << refs.error().Message();
    return refs ? *refs : std::vector<group::TagRefInfoT>{};
  }

  // The events seen since the last call, parsed.
  std::vector<json> Events() {
    std::vector<json> out;
    // Take drains the recorder, so each call returns only the events since the previous call; a
    // call whose result is discarded just clears them.
    for (const auto& s : recorder_->Take()) out.push_back(json::parse(s));
    return out;
  }

  static json Event(int kind, const std::string& cmd, json p) {
    // Events from these commands carry an empty id, code 0 and an empty desc; only the type, the
    // cmd name and the payload differ.
    return json{{"type", kind},
                {"event", {{"cmd", cmd}, {"id", ""}, {"p", p}, {"code", 0}, {"desc", ""}}}};
  }
  static json GroupInst(const std::string& id, const std::string& name,
                        const std::string& comment) {
    return json{{"GroupInst", {{"id", id}, {"name", name}, {"comment", comment}}}};
  }

  std::shared_ptr<EventRecorder> recorder_;
  int64_t key_ = -1;
};

TEST_F(GroupCommandsTest, GroupsAreAddedListedChangedAndDeleted) {
  EXPECT_EQ(Serve(Cmd(GroupAdd, Cat({Text("nowhere"), Text("n"), Text("c")})), "plain"),
            ErrorBytes("#10001 base not found"));
  // An existing base without groups lists as count 0, while a missing base is an error.
  EXPECT_EQ(Serve(Cmd(GroupGetAll, Text("empty")), "plain"), Data(I64(0)));
  EXPECT_EQ(Serve(Cmd(GroupGetAll, Text("nowhere")), "plain"), ErrorBytes("#10001 base not found"));

  const std::string pumps = AddGroup("pumps", "all pumps");
  const std::string blank = AddGroup("", "");  // empty texts are accepted
  // Ids have the form "g" followed by one to eight digits; the exact number is not assumed.
  EXPECT_THAT(pumps, MatchesRegex("g[0-9]{1,8}"));
  EXPECT_THAT(blank, MatchesRegex("g[0-9]{1,8}"));
  EXPECT_EQ(Events(),
            (std::vector<json>{Event(19, "addTagGroup", GroupInst(pumps, "pumps", "all pumps")),
                               Event(19, "addTagGroup", GroupInst(blank, "", ""))}));

  // Listed in the store's order, which the catalogue operation gives as well.
  auto stored = group::GetAll("plant");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  Bytes listing = I64(2);
  // Each group is listed as id, name and comment, after the count.
  for (const auto& g : *stored) listing = Cat({listing, Text(g.Id), Text(g.Name), Text(g.Comment)});
  EXPECT_EQ(Serve(Cmd(GroupGetAll, Text("plant")), "plain"), Data(listing));

  // Four commands in one stream are answered in order; the two aimed at the unknown "g404" are
  // refused, emit no event and leave the stream usable for the next command.
  Bytes out =
      Serve(Cat({Cmd(GroupUpdate, Cat({Text("plant"), Text(pumps), Text("valves"), Text("v")})),
                 Cmd(GroupUpdate, Cat({Text("plant"), Text("g404"), Text("x"), Text("y")})),
                 Cmd(GroupDelete, Cat({Text("plant"), Text("g404")})),
                 Cmd(GroupDelete, Cat({Text("plant"), Text(pumps)}))}),
            "plain");
  EXPECT_EQ(out, Cat({kAck, ErrorBytes("#18005 group not found"),
                      ErrorBytes("#18005 group not found"), kAck}));
  // The delete announces the group as it was stored, after the update.
  EXPECT_EQ(Events(),
            (std::vector<json>{Event(20, "updateTagGroup", GroupInst(pumps, "valves", "v")),
                               Event(21, "removeTagGroup", GroupInst(pumps, "valves", "v"))}));
  // After the delete, only the group with empty texts is left.
  EXPECT_EQ(Serve(Cmd(GroupGetAll, Text("plant")), "plain"),
            Data(Cat({I64(1), Text(blank), Text(""), Text("")})));
}

TEST_F(GroupCommandsTest, MembersAreAddedListedAndRemoved) {
  const std::string g = AddGroup("pumps", "");
  // Discards the addTagGroup event so that only member events are checked below.
  Events();

  // Series 5 is sent twice but stored once, which is why two members are found; the empty add is
  // still acknowledged.
  EXPECT_EQ(Serve(Cat({AddRefs(g, {5}), AddRefs(g, {5, 7}), AddRefs(g, {})}), "plain"),
            Cat({kAck, kAck, kAck}));
  auto members = Members(g);
  ASSERT_EQ(members.size(), 2u);
  auto ref_json = [](const group::TagRefInfoT& r) {
    return json{{"id", r.Id}, {"baseName", "plant"}, {"seriesId", std::to_string(r.SeriesId)}};
  };
  // Each add announces only the members it stored: 5 once, then 7, then none.
  const group::TagRefInfoT& five = members[0].SeriesId == 5 ? members[0] : members[1];
  const group::TagRefInfoT& seven = members[0].SeriesId == 5 ? members[1] : members[0];
  EXPECT_EQ(Events(), (std::vector<json>{
                          Event(22, "addTagRefs", {{"TagsInst", json::array({ref_json(five)})}}),
                          Event(22, "addTagRefs", {{"TagsInst", json::array({ref_json(seven)})}}),
                          Event(22, "addTagRefs", {{"TagsInst", json::array()}})}));

  Bytes listing = I64(2);
  for (const auto& m : members) listing = Cat({listing, Text(m.Id), I64(m.SeriesId)});
  EXPECT_EQ(Serve(Cmd(GroupGetRefs, Cat({Text("plant"), Text(g)})), "plain"), Data(listing));

  // Refusals of the catalogue: a series the base lacks, a group that does not exist.
  EXPECT_EQ(Serve(AddRefs(g, {7, 99}), "plain"), ErrorBytes("#16001 series id not found"));
  EXPECT_EQ(Serve(Cmd(GroupGetRefs, Cat({Text("plant"), Text("g404")})), "plain"),
            ErrorBytes("#18005 group not found"));
  // Only the error type byte is checked for an unknown group, not its text.
  Bytes missing_group = Serve(AddRefs("g404", {5}), "plain");
  ASSERT_FALSE(missing_group.empty());
  EXPECT_EQ(missing_group[0], 0x01);
  EXPECT_EQ(Members(g).size(), 2u);
  EXPECT_TRUE(Events().empty());

  // A member id without a document ends the removal; the ones before it are gone, no event.
  Bytes out = Serve(RemoveRefs(g, {five.Id, "l404", seven.Id}), "plain");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0x01);
  EXPECT_THAT(std::string(out.begin(), out.end()), HasSubstr("l404"));
  // Five was removed before the unknown "l404" stopped the removal, so only seven is left.
  EXPECT_EQ(Members(g), (std::vector<group::TagRefInfoT>{seven}));
  EXPECT_TRUE(Events().empty());

  EXPECT_EQ(Serve(RemoveRefs(g, {seven.Id}), "plain"), kAck);
  EXPECT_TRUE(Members(g).empty());
  // A removal event names only the member id; baseName stays empty and seriesId reads "0".
  EXPECT_EQ(Events(),
            (std::vector<json>{Event(
                23, "removeTagRefs",
                {{"TagsInst",
                  json::array({{{"id", seven.Id}, {"baseName", ""}, {"seriesId", "0"}}})}})}));
  EXPECT_EQ(Serve(Cmd(GroupGetRefs, Cat({Text("plant"), Text(g)})), "plain"), Data(I64(0)));
}

TEST_F(GroupCommandsTest, RefusedRequests) {
  const std::string g = AddGroup("pumps", "");
  Events();
  const Bytes overlong = testing::OverlongText();
  // Base name and group id, the common prefix of the requests that need a group.
  const Bytes head = Cat({Text("plant"), Text(g)});
  // Each case is refused at its first missing or bad field; a count of -1 is a bad packet, while a
  // count larger than the entries that follow (3, 4e9, INT64_MAX) fails on the first missing
  // entry.
  const testing::RefusedRequest cases[] = {
      {"add: no base", Cmd(GroupAdd, {}), "#10010 incorrect base name"},
      {"add: overlong base", Cmd(GroupAdd, overlong), "#10010 incorrect base name"},
      {"add: no name", Cmd(GroupAdd, Text("plant")), "#18002 invalid group name"},
      {"add: no comment", Cmd(GroupAdd, Cat({Text("plant"), Text("n")})),
       "#18003 invalid group comment"},
      {"update: no id", Cmd(GroupUpdate, Text("plant")), "#18001 invalid group id"},
      {"update: no name", Cmd(GroupUpdate, head), "#18002 invalid group name"},
      {"update: no comment", Cmd(GroupUpdate, Cat({head, Text("n")})),
       "#18003 invalid group comment"},
      {"delete: no base", Cmd(GroupDelete, {}), "#10010 incorrect base name"},
      {"delete: no id", Cmd(GroupDelete, Text("plant")), "#18001 invalid group id"},
      {"list: no base", Cmd(GroupGetAll, {}), "#10010 incorrect base name"},
      {"members: no id", Cmd(GroupGetRefs, Text("plant")), "#18001 invalid group id"},
      {"add members: no id", Cmd(GroupAddRefs, Text("plant")), "#18001 invalid group id"},
      {"add members: no count", Cmd(GroupAddRefs, head), "#11001 bad packet"},
      {"add members: count -1", Cmd(GroupAddRefs, Cat({head, I64(-1)})), "#11001 bad packet"},
      {"add members: 3 announced, 2 sent", Cmd(GroupAddRefs, Cat({head, I64(3), I64(5), I64(7)})),
       "#18007 invalid group series id"},
      {"add members: 4e9 announced, none sent", Cmd(GroupAddRefs, Cat({head, I64(4000000000)})),
       "#18007 invalid group series id"},
      {"add members: huge count, short entry",
       Cmd(GroupAddRefs, Cat({head, I64(INT64_MAX), Bytes{0, 0, 0}})),
       "#18007 invalid group series id"},
      {"remove members: no count", Cmd(GroupRemoveRefs, head), "#11001 bad packet"},
      {"remove members: count -1", Cmd(GroupRemoveRefs, Cat({head, I64(-1)})), "#11001 bad packet"},
      {"remove members: 2 announced, 1 sent", Cmd(GroupRemoveRefs, Cat({head, I64(2), Text("l1")})),
       "#18007 invalid group series id"},
      {"remove members: overlong id", Cmd(GroupRemoveRefs, Cat({head, I64(1), overlong})),
       "#18007 invalid group series id"},
  };
  // Each case runs in its own Serve, so an earlier refusal cannot shift the framing of a later
  // one.
  for (const testing::RefusedRequest& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Serve(c.request, "plain"), ErrorBytes(c.error));
  }
  // No refused request stored anything: no members, no events, and no group beyond the one made
  // above.
  EXPECT_TRUE(Members(g).empty());
  EXPECT_TRUE(Events().empty());
  auto all = group::GetAll("plant");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace korvald::tcp_clien_api
