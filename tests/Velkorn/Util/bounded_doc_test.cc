#include "Velkorn/Util/bounded_doc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvald::util {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Why = DocFailT::Why;

std::string Lists(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
std::string Objects(size_t levels) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += "{\"a\":";
  return s + "0" + std::string(levels, '}');
}
// `levels` one-element MessagePack arrays around a nil.
std::string MsgLists(size_t levels) { return std::string(levels, '\x91') + "\xc0"; }

template <typename J>
class BoundedDocTest : public ::testing::Test {};
using Trees = ::testing::Types<json, ordered_json>;
TYPED_TEST_SUITE(BoundedDocTest, Trees);

// A document of 200 000 levels used to be parsed whole (the JSON reader does not recurse) and
// then copied into a websocket request by recursion, which ran the thread out of stack and killed
// the server. Now nothing deeper than the bound is ever built, in either format.
TYPED_TEST(BoundedDocTest, RefusesEveryDocumentNestedPastTheBound) {
  const size_t max = kMaxDocDepth;
  struct Case {
    std::string bytes;
    DocFormat format;
    bool ok;
  } cases[] = {
      {Lists(max), DocFormat::kJson, true},
      {Lists(max + 1), DocFormat::kJson, false},
      {Lists(200000), DocFormat::kJson, false},
      {Objects(max), DocFormat::kJson, true},
      {Objects(max + 1), DocFormat::kJson, false},
      {Objects(200000), DocFormat::kJson, false},
      {"{\"p\":" + Lists(max - 1) + "}", DocFormat::kJson, true},
      {"{\"p\":" + Lists(max) + "}", DocFormat::kJson, false},
      // An unclosed run stops at the bound too, not at the end of the text.
      {std::string(200000, '['), DocFormat::kJson, false},
      {MsgLists(max), DocFormat::kMsgpack, true},
      {MsgLists(max + 1), DocFormat::kMsgpack, false},
      {MsgLists(200000), DocFormat::kMsgpack, false},
      {std::string(200000, '\x81'), DocFormat::kMsgpack, false},  // maps of one key, unfinished
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    auto doc = ParseBounded<TypeParam>(c.bytes, c.format);
    if (c.ok) {
      ASSERT_TRUE(doc) << doc.error().reason;
      EXPECT_EQ(*doc, c.format == DocFormat::kJson ? TypeParam::parse(c.bytes)
                                                   : TypeParam::from_msgpack(c.bytes));
      continue;
    }
    ASSERT_FALSE(doc);
    // The unfinished MessagePack maps read a key of no string first: a syntax error.
    if (c.bytes[0] == '\x81') continue;
    EXPECT_EQ(doc.error().why, Why::kTooDeep);
    EXPECT_EQ(doc.error().reason, "nested deeper than 128 levels");
  }
}

// The tree is the one the library's own reader builds: key order, repeated keys (first place,
// last value), numbers of every kind, texts, binary, and the same refusals with the same words.
TYPED_TEST(BoundedDocTest, BuildsWhatTheLibraryBuilds) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(39 - i) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":\"again\",\"k39\":[1],\"new\":null}";
  for (std::string text :
       {std::string(R"({"b":1,"a":[true,false,null],"b":{"x":-1}})"),
        std::string(R"([1.5,-9223372036854775808,18446744073709551615,"t\u00e9"])"),
        std::string(R"("just a text")"), many}) {
    SCOPED_TRACE(text);
    auto got = ParseBounded<TypeParam>(text);
    ASSERT_TRUE(got) << got.error().reason;
    EXPECT_EQ(got->dump(), TypeParam::parse(text).dump());
  }
  const std::vector<uint8_t> msg = {0x82, 0xa1, 'b', 0xc4, 0x02, 0x01, 0x02, 0xa1, 'a',
                                    0xd3, 0x80, 0,   0,    0,    0,    0,    0,    0};
  auto got = ParseBounded<TypeParam>(std::string(msg.begin(), msg.end()), DocFormat::kMsgpack);
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_EQ(*got, TypeParam::from_msgpack(msg));

  for (std::string bad : {"", "{\"a\":", "{\"a\": 1} x", "[1,]", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    std::string want;
    try {
      [[maybe_unused]] auto v = TypeParam::parse(bad);
    } catch (const typename TypeParam::exception& e) {
      want = e.what();
      want.erase(0, want.find("] ") + 2);
    }
    auto refused = ParseBounded<TypeParam>(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().why, Why::kSyntax);
    EXPECT_EQ(refused.error().reason, want);
  }
  EXPECT_FALSE(ParseBounded<TypeParam>("\x92\x01", DocFormat::kMsgpack));  // one element short
  EXPECT_FALSE(ParseBounded<TypeParam>("\xc0\xc0", DocFormat::kMsgpack));  // trailing byte
  EXPECT_FALSE(ParseBounded<TypeParam>("\xdd\xff\xff\xff\xff", DocFormat::kMsgpack));
}

TYPED_TEST(BoundedDocTest, CountsEveryValueAgainstTheBound) {
  const DocLimits three{kMaxDocDepth, 3};
  EXPECT_TRUE(ParseBounded<TypeParam>("[1,2]", DocFormat::kJson, three));
  EXPECT_TRUE(ParseBounded<TypeParam>(R"({"a":{}})", DocFormat::kJson, {kMaxDocDepth, 2}));
  for (const char* text :
       {"[1,2,3]", "[[],[],[]]", R"({"a":{"b":null},"c":1})", R"({"a":1,"b":2,"c":3})"}) {
    auto doc = ParseBounded<TypeParam>(text, DocFormat::kJson, three);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().why, Why::kTooMany) << text;
    EXPECT_EQ(doc.error().reason, "more than 3 values") << text;
  }
}

// An object of many keys in insertion order used to cost a linear search per key: a frame of
// 100 000 keys held a pool thread for a minute. Its keys are indexed once it grows.
TEST(BoundedDocWide, ManyKeysKeepTheirOrderAndTheirLastValue) {
  constexpr int kKeys = 200000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":-1,\"k199999\":-2}";
  auto doc = ParseBounded<ordered_json>(text);
  ASSERT_TRUE(doc) << doc.error().reason;
  ASSERT_EQ(doc->size(), size_t{kKeys});
  auto it = doc->begin();
  for (int i = 0; i < kKeys; ++i, ++it) {
    ASSERT_EQ(it.key(), "k" + std::to_string(i));
    const int want = i == 7 ? -1 : i == kKeys - 1 ? -2 : i;
    ASSERT_EQ(it.value(), want) << it.key();
  }
}

}  // namespace
}  // namespace korvald::util
