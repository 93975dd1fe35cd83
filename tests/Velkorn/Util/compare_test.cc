/*
 * Table test for Equal, Less and More on tamv_types::Value. Values are compared only when both
 * hold the same alternative, and integers of each width and floats are ordered by value. Strings,
 * empty values, mismatched kinds and NaN give false from all three functions.
 */
#include "Velkorn/Util/compare.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvald::util {
namespace {

using tamv_types::Value;

TEST(CompareTest, ByKindOfTheFirstValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN makes Equal, Less and More all false, so More is not the negation of Less or-equal. Equal
  // kinds are also required: int32 1 against int64 2 is unordered.
  struct Case {
    Value a, b;
    bool eq, less, more;
  } cases[] = {
      {false, true, false, true, false},
      {true, true, true, false, false},
      {int64_t{3}, int64_t{3}, true, false, false},
      {int8_t{-1}, int8_t{1}, false, true, false},
      {uint64_t{~uint64_t{0}}, uint64_t{1}, false, false, true},  // by value, not bit pattern
      {uint8_t{200}, uint8_t{100}, false, false, true},
      {int16_t{-5}, int16_t{-6}, false, false, true},
      {uint32_t{1}, uint32_t{2}, false, true, false},
      {1.5f, 2.5f, false, true, false},
      {2.5, nan, false, false, false},
      {nan, nan, false, false, false},
      {std::string("a"), std::string("b"), false, false, false},  // texts are not compared
      {Value{}, Value{}, false, false, false},
      {int32_t{1}, int64_t{2}, false, false, false},  // kinds differ: no order
      {1.0, int64_t{0}, false, false, false},
  };
  for (const auto& c : cases) {
    // The variant index is printed to tell the failing row apart.
    EXPECT_EQ(Equal(c.a, c.b), c.eq) << c.a.index();
    EXPECT_EQ(Less(c.a, c.b), c.less) << c.a.index();
    EXPECT_EQ(More(c.a, c.b), c.more) << c.a.index();
  }
}

}  // namespace
}  // namespace korvald::util
