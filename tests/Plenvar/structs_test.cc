// Field declarations: the key maps, record forms and decoding that stored records rely on.
#include "Plenvar/structs/structs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvald::zelt::structs {
namespace {

// Used nested in UserT and flattened in OptionsRec; each Field gives the field name, the db key
// and the member.
struct PermissionT {
  bool UrlGet = false;
  bool CreateUser = false;
  std::string Ip;
  static const FieldList<PermissionT>& Fields() {
    static const FieldList<PermissionT> f(
        Field("UrlGet", "url_get", &PermissionT::UrlGet),
        Field("CreateUser", "create_user", &PermissionT::CreateUser),
        Field("Ip", "ip", &PermissionT::Ip));
    return f;
  }
};

// deleted has an empty tag, and the map below has no entry for it.
struct UserT {
  int64_t Offset = 0;
  uint64_t ID = 0;
  std::string Login;
  uint64_t HashLogin = 0;
  PermissionT Permission;
  bool Disabled = false;
  bool deleted = false;
  static const FieldList<UserT>& Fields() {
    static const FieldList<UserT> f(
        Field("Offset", "offset", &UserT::Offset), Field("ID", "id", &UserT::ID),
        Field("Login", "login", &UserT::Login), Field("HashLogin", "hashLogin", &UserT::HashLogin),
        Field("Permission", "permission", &UserT::Permission),
        Field("Disabled", "disabled", &UserT::Disabled), Field("deleted", "", &UserT::deleted));
    return f;
  }
};

// A task declares only its stored fields; the run-time ones are "-" or not declared at all.
struct TaskItemT {
  int64_t ID = 0;
  std::string Name;
  std::string Comment;
  int64_t NextStart = 0;
  int64_t LastStart = 0;
  int32_t State = 0;
  int32_t Typ = 0;
  int32_t CommState = 0;
  // Parameters holds free-form values and is written as a nested object.
  std::map<std::string, Doc> Parameters;
  static const FieldList<TaskItemT>& Fields() {
    static const FieldList<TaskItemT> f(
        Field("ID", "id", &TaskItemT::ID), Field("Name", "name", &TaskItemT::Name),
        Field("Comment", "comment", &TaskItemT::Comment),
        Field("NextStart", "-", &TaskItemT::NextStart),
        Field("LastStart", "lastStart", &TaskItemT::LastStart),
        Field("State", "state", &TaskItemT::State), Field("Typ", "typ", &TaskItemT::Typ),
        Field("CommState", "-", &TaskItemT::CommState),
        Field("Parameters", "parameters", &TaskItemT::Parameters));
    return f;
  }
};

// SeriesId is an integer; when decoding, a float with no fraction is accepted for it.
struct TagRefInfoT {
  std::string Id;
  std::string BaseName;
  int64_t SeriesId = 0;
  static const FieldList<TagRefInfoT>& Fields() {
    static const FieldList<TagRefInfoT> f(Field("Id", "id", &TagRefInfoT::Id),
                                          Field("BaseName", "baseName", &TagRefInfoT::BaseName),
                                          Field("SeriesId", "seriesId", &TagRefInfoT::SeriesId));
    return f;
  }
};

// TagRefs has an empty tag and is keyed under its field name, TagRefs.
struct TagGroupT {
  std::string Id;
  std::string Name;
  std::vector<TagRefInfoT> TagRefs;
  static const FieldList<TagGroupT>& Fields() {
    static const FieldList<TagGroupT> f(Field("Id", "id", &TagGroupT::Id),
                                        Field("Name", "name", &TagGroupT::Name),
                                        Field("TagRefs", "", &TagGroupT::TagRefs));
    return f;
  }
};

// Stamp has a String method, and the "string" option on a field of this type writes String() in
// place of the nested record.
struct Stamp {
  int64_t V = 0;
  std::string String() const { return "t" + std::to_string(V); }
  static const FieldList<Stamp>& Fields() {
    static const FieldList<Stamp> f(Field("V", "v", &Stamp::V));
    return f;
  }
};

// Each field exercises one tag option: omitempty, string, or flatten with an empty key name.
struct OptionsRec {
  int64_t N = 0;
  std::string S;
  bool B = false;
  std::vector<int64_t> L;
  Stamp T;
  int64_t Plain = 0;  // "string" without a text form
  PermissionT Flat;
  static const FieldList<OptionsRec>& Fields() {
    static const FieldList<OptionsRec> f(
        Field("N", "n,omitempty", &OptionsRec::N), Field("S", "s,omitempty", &OptionsRec::S),
        Field("B", "b,omitempty", &OptionsRec::B), Field("L", "l,omitempty", &OptionsRec::L),
        Field("T", "t,string", &OptionsRec::T), Field("Plain", "plain,string", &OptionsRec::Plain),
        Field("Flat", ",flatten", &OptionsRec::Flat));
    return f;
  }
};

// Lists keys in iteration order, which is sorted for Doc and insertion order for OrderedDoc.
std::vector<std::string> Keys(const Doc& d) {
  std::vector<std::string> k;
  for (const auto& [key, v] : d.items()) k.push_back(key);
  return k;
}
std::vector<std::string> Keys(const OrderedDoc& d) {
  std::vector<std::string> k;
  for (const auto& [key, v] : d.items()) k.push_back(key);
  return k;
}

TEST(StructsMap, UserKeysAreDbNamesWithNestedPermissionAndNoPrivateField) {
  UserT u;
  u.HashLogin = 18446744073709551615ull;
  u.Permission.Ip = "10.0.0.1";
  // Map uses the db keys and returns them sorted; the nested record becomes a nested object.
  Doc m = Map(u);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"disabled", "hashLogin", "id", "login", "offset",
                                               "permission"}));
  EXPECT_EQ(m["permission"], (Doc{{"create_user", false}, {"ip", "10.0.0.1"}, {"url_get", false}}));
  // The largest uint64 survives unchanged, so the value is stored unsigned.
  EXPECT_EQ(m["hashLogin"].get<uint64_t>(), u.HashLogin);
}

TEST(StructsMap, TaskFieldSetIsExactlyTheStoredFields) {
  TaskItemT t;
  t.Parameters["rangeType"] = 1;
  // NextStart and CommState, tagged "-", are left out.
  Doc m = Map(t);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"comment", "id", "lastStart", "name", "parameters",
                                               "state", "typ"}));
  EXPECT_EQ(m["parameters"], (Doc{{"rangeType", 1}}));
  // The record form keeps declaration order.
  EXPECT_EQ(Keys(RecordForm(t, Form::kJson)),
            (std::vector<std::string>{"id", "name", "comment", "lastStart", "state", "typ",
                                      "parameters"}));
}

TEST(StructsMap, TagGroupMembersAreKeyMapsWithNumericSeriesId) {
  TagGroupT g{"g1", "n", {{"l1", "plant1", 12}}};
  Doc m = Map(g);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"TagRefs", "id", "name"}));
  ASSERT_TRUE(m["TagRefs"].is_array());
  // Each member of the list becomes a keyed object, with seriesId kept as a number.
  EXPECT_EQ(m["TagRefs"][0], (Doc{{"baseName", "plant1"}, {"id", "l1"}, {"seriesId", 12}}));
  // An empty member list is an absent list.
  g.TagRefs.clear();
  EXPECT_TRUE(RecordForm(g, Form::kDb)["TagRefs"].is_null());
}

TEST(StructsMap, TagOptions) {
  // Only T and Flat.Ip are set; every other field is zero.
  OptionsRec r;
  r.T.V = 5;
  r.Flat.Ip = "x";
  Doc m = Map(r);
  // Zero values with omitempty are gone; "string" uses the text form or leaves the field out;
  // "flatten" lifts the nested keys.
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"create_user", "ip", "t", "url_get"}));
  EXPECT_EQ(m["t"], "t5");
  r.N = 1;
  r.S = "a";
  r.B = true;
  r.L = {0};
  // Once the four omitempty fields are set, they join the four keys above, making eight; a list
  // holding a zero counts as not empty.
  EXPECT_EQ(Map(r).size(), 8u);
}

TEST(StructsDecode, MatchesKeysExactlyThenIgnoringCase) {
  UserT u;
  // login matches exactly and wins over LOGIN. ID is filled from id only by ignoring case. Unknown
  // keys are skipped, and nested keys follow the same rules.
  Doc d = {{"LOGIN", "upper"},
           {"login", "exact"},
           {"ID", 7},
           {"unknown", "ignored"},
           {"permission", {{"URL_GET", true}}},
           {"disabled", nullptr}};
  u.Disabled = true;
  ASSERT_TRUE(Decode(d, u));
  EXPECT_EQ(u.Login, "exact");
  EXPECT_EQ(u.ID, 7u);
  EXPECT_TRUE(u.Permission.UrlGet);
  EXPECT_TRUE(u.Disabled);  // null leaves the field as it was
}

TEST(StructsDecode, NumbersOfAnyKindFillIntegersButTextsAndNumbersNeverConvert) {
  struct Case {
    Doc doc;
    bool ok;
    int64_t offset;
  };
  // Floats fill an integer field by truncating toward zero. Text, bool, values outside the int64
  // range and a negative number into an unsigned field are refused.
  const Case cases[] = {
      {{{"offset", 1700000000123456789LL}}, true, 1700000000123456789LL},
      {{{"offset", 3.9}}, true, 3},
      {{{"offset", -2.5}}, true, -2},
      {{{"offset", 42u}}, true, 42},
      {{{"offset", "5"}}, false, 0},
      {{{"offset", true}}, false, 0},
      {{{"offset", 1e300}}, false, 0},
      {{{"offset", 18446744073709551615ull}}, false, 0},
      {{{"login", 5}}, false, 0},
      {{{"id", -1}}, false, 0},  // unsigned field
  };
  for (const auto& c : cases) {
    UserT u;
    auto s = Decode(c.doc, u);
    EXPECT_EQ(s.has_value(), c.ok) << c.doc.dump();
    if (c.ok) {
      EXPECT_EQ(u.Offset, c.offset) << c.doc.dump();
    }
  }
  UserT u;
  auto s = Decode(Doc{{"login", 5}}, u);
  ASSERT_FALSE(s);
  // The message names the db key, the expected and found types, and the value.
  EXPECT_EQ(s.error().Message(),
            "'login' expected type 'string', got unconvertible type 'int64', value: '5'");
}

TEST(StructsDecode, MemberListReadsFromListOrNull) {
  TagGroupT g;
  // Null leaves the list empty.
  ASSERT_TRUE(Decode(Doc{{"TagRefs", nullptr}}, g));
  EXPECT_TRUE(g.TagRefs.empty());
  // tagrefs matches TagRefs by ignoring case, and an empty list decodes to an empty member list.
  ASSERT_TRUE(Decode(Doc{{"tagrefs", Doc::array()}}, g));
  EXPECT_TRUE(g.TagRefs.empty());
  // A float seriesId with no fraction fills the integer.
  ASSERT_TRUE(Decode(Doc{{"TagRefs", {{{"id", "l1"}, {"seriesId", 12.0}}}}}, g));
  ASSERT_EQ(g.TagRefs.size(), 1u);
  EXPECT_EQ(g.TagRefs[0].SeriesId, 12);
}

TEST(StructsKeyText, FindsTheKeyFieldByNameOrWholeDbTag) {
  UserT u;
  u.HashLogin = 123;
  u.Login = "bob";
  // The key field is found by its exact field name or by its whole db tag, and its value is given
  // as text.
  EXPECT_EQ(*KeyText(u, "HashLogin"), "123");
  EXPECT_EQ(*KeyText(u, "login"), "bob");
  // No case folding applies here, so Hashlogin matches neither the name nor the tag.
  EXPECT_FALSE(KeyText(u, "Hashlogin"));
  TaskItemT t;
  EXPECT_FALSE(KeyText(t, "NextStart"));  // "-" fields are not key candidates
}

}  // namespace
}  // namespace korvald::zelt::structs
