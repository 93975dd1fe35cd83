/*
 * Tests the id generators. GenSUid appends one to eight decimal digits without leading zeros to a
 * prefix and is called from many threads at once. GenSecureUid, GenTcpSessionKey and
 * GenWebSessionUid give a prefix followed by a set number of lowercase hex digits. The checks are
 * on shape and spread, never on particular values.
 */
#include "Velkorn/Util/gen_suid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvald::util {
namespace {

// True when every character of s is in alphabet, and also true for an empty s.
bool AllOf(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

TEST(GenSUidTest, PrefixAndOneToEightDigitsWithoutLeadingZeros) {
  for (int i = 0; i < 2000; ++i) {
    std::string id = GenSUid("s");
    ASSERT_GE(id.size(), 2u);
    ASSERT_LE(id.size(), 9u);
    EXPECT_EQ(id[0], 's');
    std::string digits = id.substr(1);
    EXPECT_TRUE(AllOf(digits, "0123456789")) << id;
    // A lone 0 is the only digit run allowed to start with 0.
    EXPECT_TRUE(digits == "0" || digits[0] != '0') << id;
  }
}

// Draws from many threads at once must neither race (see the sanitizer builds) nor keep
// returning one value.
TEST(GenSUidTest, ConcurrentDrawsStayWellFormedAndVaried) {
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(GenSUid("g"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& out : got) distinct.insert(out.begin(), out.end());
  // 2000 draws with more than 1900 distinct values allow a few repeats among random values but
  // fail a generator that returns one value.
  EXPECT_GT(distinct.size(), 1900u);
}

TEST(GenSecureUidTest, SessionKeysAndUidsHaveTheirShape) {
  struct Case {
    cust_error::Result<std::string> (*gen)();
    char prefix;
    size_t hex;
  } cases[] = {{GenTcpSessionKey, 'q', 19}, {GenWebSessionUid, 'f', 32}};
  for (const auto& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      auto id = c.gen();
      ASSERT_TRUE(id.has_value()) << id.error().Message();
      ASSERT_EQ(id->size(), 1 + c.hex) << *id;
      EXPECT_EQ((*id)[0], c.prefix);
      EXPECT_TRUE(AllOf(id->substr(1), "0123456789abcdef")) << *id;
      seen.insert(*id);
    }
    // All 200 draws of each generator must be distinct.
    EXPECT_EQ(seen.size(), 200u);
  }
}

TEST(GenSecureUidTest, OddAndZeroDigitCounts) {
  // An odd count still gives exactly that many digits, and a count of zero gives the prefix alone.
  auto one = GenSecureUid("x", 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 2u);
  auto none = GenSecureUid("x", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "x");
}

}  // namespace
}  // namespace korvald::util
