/*
 * Tests the tag groups of a base against a real main folder. Each group is a JSON document under
 * cfg/grp/<base>/<id>, and its members are documents in the folder named by a dot and the id
 * beside it. The fixture makes plant1 and plant2, gives plant1 the series 5 and 7, and closes
 * plant1 again, so every test starts with a closed base. The tests cover storing, listing,
 * updating and deleting groups, adding and removing members with their series checks, ids that are
 * not plain document names, and the JSON of one member reference.
 */
#include "group/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Plenvar/zelt/cust_error/prj_error.h"
#include "Velkorn/bases.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "tamv-convert/parse.h"
#include "testing/main_folder.h"

namespace korvald::group {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Used as the session key for Connect and Disconnect, since no observer session makes these calls.
constexpr int64_t kNoKey = event::EventSystemT::kNoKey;

class GroupTest : public korvald::testing::MainFolderFixture {
 protected:
  GroupTest() : MainFolderFixture("group") {}

  // The fixture's own SetUp must run first so that the main folder exists before the bases are
  // made. plant1 must be connected before Db is non-null, and it is disconnected afterwards so
  // that tests see Db() == nullptr.
  void SetUp() override {
    MainFolderFixture::SetUp();
    MakeBase("plant1");
    MakeBase("plant2");
    // plant1 has the series 5 and 7 and is closed again afterwards.
    ASSERT_TRUE(velkorn::Bases.Connect("plant1", kNoKey));
    auto db = Base("plant1")->Db();
    ASSERT_NE(db, nullptr);
    AddSeries(*db, 5);
    AddSeries(*db, 7);
    ASSERT_TRUE(velkorn::Bases.Disconnect("plant1", kNoKey));
  }

  // Gives null for an unregistered name instead of the error, so tests can compare with nullptr.
  static std::shared_ptr<velkorn::BaseT> Base(const std::string& name) {
    auto b = velkorn::Bases.Get(name);
    return b ? *b : nullptr;
  }

  // Member documents of a group go in the subfolder of this one named "." + group id.
  fs::path GroupsFolder(const std::string& base) const { return dir_ / "cfg" / "grp" / base; }

  // Add fills in Id and BaseName. A failed Add is only recorded as a test failure, and the group
  // is still returned.
  TagGroupT NewGroup(const std::string& base, const std::string& name) {
    TagGroupT g;
    g.Name = name;
    g.Comment = name + " comment";
    EXPECT_TRUE(g.Add(base));
    return g;
  }

  // References with an empty Id and BaseName; AddTagRefs fills both in for each reference it
  // stores.
  static std::vector<TagRefInfoT> Series(std::initializer_list<int64_t> ids) {
    std::vector<TagRefInfoT> refs;
    for (int64_t id : ids) refs.push_back(TagRefInfoT{"", "", id});
    return refs;
  }

  // parse throws if the file is missing or is not JSON, which fails the test.
  static nlohmann::json ReadJson(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }
};

TEST_F(GroupTest, AddStoresTheGroupDocumentAndGetAllListsIt) {
  TagGroupT g = NewGroup("plant1", "pumps");
  // Generated ids are "g" followed by one to eight digits.
  EXPECT_THAT(g.Id, MatchesRegex("g[0-9]{1,8}"));
  EXPECT_EQ(g.BaseName, "plant1");

  nlohmann::json doc = ReadJson(GroupsFolder("plant1") / g.Id);
  EXPECT_EQ(doc["id"], g.Id);
  EXPECT_EQ(doc["baseName"], "plant1");
  EXPECT_EQ(doc["name"], "pumps");
  EXPECT_EQ(doc["comment"], "pumps comment");
  ASSERT_TRUE(doc.contains("TagRefs"));
  // A group with no members is stored with TagRefs as null, not as an empty array.
  EXPECT_TRUE(doc["TagRefs"].is_null());

  auto all = GetAll("plant1");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), g);

  // A given id and base name stay as given; a used id is refused by the store.
  TagGroupT fixed{"gfixed", "elsewhere", "n", "c", {}};
  ASSERT_TRUE(fixed.Add("plant1"));
  EXPECT_EQ(ReadJson(GroupsFolder("plant1") / "gfixed")["baseName"], "elsewhere");
  TagGroupT again{"gfixed", "", "other", "", {}};
  auto dup = again.Add("plant1");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "document key:gfixed exist");
}

TEST_F(GroupTest, UnregisteredBaseAndBaseWithoutGroups) {
  auto empty = GetAll("plant2");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  TagGroupT g{"g1", "", "n", "c", {}};
  // Every entry point checks the base before the store, so each one reports BaseNotFound.
  EXPECT_TRUE(GetAll("nobase").error().Is(cust_error::BaseNotFound));
  EXPECT_TRUE(g.Add("nobase").error().Is(cust_error::BaseNotFound));
  EXPECT_TRUE(g.Update("nobase").error().Is(cust_error::BaseNotFound));
  EXPECT_TRUE(g.Delete("nobase").error().Is(cust_error::BaseNotFound));
  EXPECT_TRUE(g.GetGroup("nobase").error().Is(cust_error::BaseNotFound));
  EXPECT_TRUE(GetGroupTagRefs("nobase", "g1").error().Is(cust_error::BaseNotFound));
  std::vector<TagRefInfoT> none;
  EXPECT_TRUE(AddTagRefs("nobase", "g1", none).error().Is(cust_error::BaseNotFound));
  EXPECT_TRUE(RemoveTagRefs("nobase", "g1", none).error().Is(cust_error::BaseNotFound));
  // No call creates a groups folder for the unknown base.
  EXPECT_FALSE(fs::exists(GroupsFolder("nobase")));

  // A registered base without any group is the store's FolderNotFound.
  auto st = g.GetGroup("plant2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(zelt::cust_error::Is(st.error(), zelt::cust_error::FolderNotFound));
}

TEST_F(GroupTest, UpdateChangesNameAndCommentOnly) {
  TagGroupT g = NewGroup("plant1", "pumps");
  auto refs = Series({5});
  ASSERT_TRUE(AddTagRefs("plant1", g.Id, refs));

  // Only the name and comment change: the members read back afterwards are still the ones added
  // before.
  TagGroupT change{g.Id, "plant1", "valves", "new comment", {}};
  ASSERT_TRUE(change.Update("plant1"));
  TagGroupT read{g.Id, "", "", "", {}};
  ASSERT_TRUE(read.GetGroup("plant1"));
  EXPECT_EQ(read.Name, "valves");
  EXPECT_EQ(read.Comment, "new comment");
  EXPECT_EQ(read.Id, g.Id);
  auto members = GetGroupTagRefs("plant1", g.Id);
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, refs);

  TagGroupT missing{"g404", "plant1", "x", "y", {}};
  // An id without a document gives GroupTagsNotFound rather than the store's own error.
  EXPECT_TRUE(missing.Update("plant1").error().Is(cust_error::GroupTagsNotFound));
}

TEST_F(GroupTest, DeleteRemovesMembersAndGroupAndFillsTheRecord) {
  TagGroupT g = NewGroup("plant1", "pumps");
  TagGroupT other = NewGroup("plant1", "fans");
  auto refs = Series({5, 7});
  ASSERT_TRUE(AddTagRefs("plant1", g.Id, refs));
  // The first AddTagRefs creates the member folder, named by a dot and the group id.
  ASSERT_TRUE(fs::is_directory(GroupsFolder("plant1") / ("." + g.Id)));

  TagGroupT del{g.Id, "", "", "", {}};
  // Delete reads the group before removing it, so del ends up with the stored name and comment.
  ASSERT_TRUE(del.Delete("plant1"));
  EXPECT_EQ(del.Name, "pumps");
  EXPECT_EQ(del.Comment, "pumps comment");
  EXPECT_FALSE(fs::exists(GroupsFolder("plant1") / ("." + g.Id)));
  EXPECT_FALSE(fs::exists(GroupsFolder("plant1") / g.Id));
  EXPECT_TRUE(GetGroupTagRefs("plant1", g.Id).error().Is(cust_error::GroupTagsNotFound));
  // A second Delete finds no document and reports GroupTagsNotFound.
  EXPECT_TRUE(del.Delete("plant1").error().Is(cust_error::GroupTagsNotFound));

  auto all = GetAll("plant1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Id, other.Id);
}

// Ids that are not plain document names never reach another group or base: the store path of
// a member folder is "grp/<base>/.<id>", so "./../plant2/<id>" would otherwise name plant2's group.
TEST_F(GroupTest, IdsThatAreNoDocumentNamesTouchNothing) {
  TagGroupT victim = NewGroup("plant2", "victim");
  TagGroupT local = NewGroup("plant1", "local");
  auto refs = Series({5});
  ASSERT_TRUE(AddTagRefs("plant1", local.Id, refs));

  // Each id is tried on every entry point of plant1. All of them must be refused as not found
  // rather than be resolved as paths into the store.
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "./../plant2/" + victim.Id, "/" + victim.Id,
                                local.Id + "/x", "./" + local.Id}) {
    SCOPED_TRACE("id '" + id + "'");
    TagGroupT g{id, "", "", "", {}};
    EXPECT_TRUE(g.Delete("plant1").error().Is(cust_error::GroupTagsNotFound));
    TagGroupT u{id, "plant1", "x", "y", {}};
    EXPECT_TRUE(u.Update("plant1").error().Is(cust_error::GroupTagsNotFound));
    TagGroupT r{id, "", "", "", {}};
    auto st = r.GetGroup("plant1");
    ASSERT_FALSE(st);
    // Only the kind is checked, so any not-found error from the group or the store passes.
    EXPECT_EQ(st.error().kind(), cust_error::Error::Kind::kNotFound) << st.error().Message();
    auto add = Series({5});
    EXPECT_FALSE(AddTagRefs("plant1", id, add));
  }
  // Both plant2's group and plant1's own group survive every attempt.
  EXPECT_TRUE(fs::exists(GroupsFolder("plant2") / victim.Id));
  EXPECT_TRUE(fs::exists(GroupsFolder("plant1") / local.Id));

  // Member ids are checked as well: "..", or a path up to the group document, must not remove
  // anything.
  for (const std::string& id : std::vector<std::string>{"", "..", "../" + local.Id}) {
    SCOPED_TRACE("member id '" + id + "'");
    EXPECT_FALSE(RemoveTagRefs("plant1", local.Id, {TagRefInfoT{id, "", 0}}));
  }
  // The single member added above is still there.
  auto members = GetGroupTagRefs("plant1", local.Id);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 1u);
}

TEST_F(GroupTest, AddTagRefsStoresOnlyNewSeriesAndChecksEverySeries) {
  TagGroupT g = NewGroup("plant1", "pumps");
  auto first = Series({5});
  ASSERT_TRUE(AddTagRefs("plant1", g.Id, first));

  auto second = Series({5, 7});
  // Series 5 is already a member, so AddTagRefs drops it from the vector and stores only 7. The
  // vector shrinks from two entries to one, with BaseName and a generated "l" id filled in.
  ASSERT_TRUE(AddTagRefs("plant1", g.Id, second));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].SeriesId, 7);
  EXPECT_EQ(second[0].BaseName, "plant1");
  EXPECT_THAT(second[0].Id, MatchesRegex("l[0-9]{1,8}"));

  nlohmann::json doc = ReadJson(GroupsFolder("plant1") / ("." + g.Id) / second[0].Id);
  // The stored member document holds seriesId as a JSON number, while TagRefInfoT::ToJson writes
  // it as text.
  EXPECT_EQ(doc, (nlohmann::json{{"id", second[0].Id}, {"baseName", "plant1"}, {"seriesId", 7}}));

  // One missing series stores nothing of the request.
  auto bad = Series({7, 99, 5});
  // Every series is checked before any is stored: 99 fails, so 7 is not stored again and the group
  // keeps its two members.
  EXPECT_TRUE(AddTagRefs("plant1", g.Id, bad).error().Is(cust_error::SeriesIdNotFound));
  auto members = GetGroupTagRefs("plant1", g.Id);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 2u);

  // Members of one request are not compared with each other.
  TagGroupT h = NewGroup("plant1", "twice");
  auto twice = Series({7, 7});
  // Only members already stored are compared, so both 7s of the request are stored and the vector
  // keeps two entries.
  ASSERT_TRUE(AddTagRefs("plant1", h.Id, twice));
  EXPECT_EQ(twice.size(), 2u);

  // A group that does not exist: the store's select error, nothing stored.
  auto none = Series({5});
  // Group g404 fails the store's select, and its member folder is not created.
  auto st = AddTagRefs("plant1", "g404", none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), cust_error::Error::Kind::kNotFound);
  EXPECT_FALSE(fs::exists(GroupsFolder("plant1") / ".g404"));
}

TEST_F(GroupTest, SeriesCheckOpensAClosedBaseAndLeavesItClosed) {
  auto base = Base("plant1");
  ASSERT_EQ(base->Db(), nullptr);
  // On a closed base, validSeries connects to look the series up and disconnects again afterwards.
  EXPECT_TRUE(validSeries("plant1", 5));
  EXPECT_FALSE(validSeries("plant1", 6));
  EXPECT_EQ(base->Db(), nullptr);
  // The lookups leave no connection behind.
  EXPECT_EQ(base->GetConnectionsCount(), 0);
  EXPECT_FALSE(validSeries("nobase", 5));

  // A base someone holds stays open.
  ASSERT_TRUE(velkorn::Bases.Connect("plant1", kNoKey));
  // With a connection held elsewhere, the database stays open and the count stays at one.
  EXPECT_TRUE(validSeries("plant1", 7));
  EXPECT_NE(base->Db(), nullptr);
  EXPECT_EQ(base->GetConnectionsCount(), 1);
  ASSERT_TRUE(velkorn::Bases.Disconnect("plant1", kNoKey));
}

TEST_F(GroupTest, RemoveTagRefs) {
  TagGroupT g = NewGroup("plant1", "pumps");
  auto refs = Series({5, 7});
  ASSERT_TRUE(AddTagRefs("plant1", g.Id, refs));

  // An empty list removes nothing and succeeds.
  ASSERT_TRUE(RemoveTagRefs("plant1", g.Id, {}));
  EXPECT_EQ(GetGroupTagRefs("plant1", g.Id)->size(), 2u);

  // The first id without a document ends the removal; those before it are gone.
  auto st = RemoveTagRefs(
      "plant1", g.Id,
      {TagRefInfoT{refs[0].Id, "", 0}, TagRefInfoT{"l404", "", 0}, TagRefInfoT{refs[1].Id, "", 0}});
  // refs[0] was removed before l404 ended the loop, and refs[1], listed after l404, was not
  // reached, so it alone is left.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), cust_error::Error::Kind::kNotFound);
  auto left = GetGroupTagRefs("plant1", g.Id);
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, ElementsAre(refs[1]));

  ASSERT_TRUE(RemoveTagRefs("plant1", g.Id, {TagRefInfoT{refs[1].Id, "", 0}}));
  EXPECT_TRUE(GetGroupTagRefs("plant1", g.Id)->empty());
}

TEST(TagRefJson, WritesTheSeriesIdAsTextAndReadsItBack) {
  TagRefInfoT r{"l1", "plant1", 42};
  // The series id is written as a JSON string, and FromJson parses it back into the same
  // reference.
  EXPECT_EQ(r.ToJson().dump(), R"({"id":"l1","baseName":"plant1","seriesId":"42"})");
  auto back = TagRefInfoT::FromJson(nlohmann::json::parse(r.ToJson().dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  struct Case {
    const char* json;
    bool ok;
    int64_t series;
  };
  // An empty or absent seriesId reads as 0 and a signed text is parsed. Trailing characters, a
  // value past int64 and a JSON number are refused.
  for (const Case& c :
       {Case{R"({"id":"l1","seriesId":""})", true, 0}, Case{R"({"id":"l1"})", true, 0},
        Case{R"({"seriesId":"-3"})", true, -3}, Case{R"({"seriesId":"4x"})", false, 0},
        Case{R"({"seriesId":"99999999999999999999"})", false, 0},
        Case{R"({"seriesId":12})", false, 0}}) {
    SCOPED_TRACE(c.json);
    auto got = TagRefInfoT::FromJson(nlohmann::json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->SeriesId, c.series);
    }
  }
  auto bad = TagRefInfoT::FromJson(nlohmann::json::parse(R"({"seriesId":"4x"})"));
  // A bad series id carries the same message as tamv_types::ParseInt64 gives for that text.
  EXPECT_EQ(bad.error().Message(), tamv_types::ParseInt64("4x").error().Message());
}

}  // namespace
}  // namespace korvald::group
