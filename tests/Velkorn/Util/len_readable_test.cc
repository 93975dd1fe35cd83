/*
 * Table test for LenReadable, which writes a byte count with decimal units of 1000 and a given
 * number of decimals. A unit is used only once the count exceeds it, so 1000 stays in B. Digits
 * are cut, not rounded, TB is the largest unit, and a negative decimals count gives none.
 */
#include "Velkorn/Util/len_readable.h"

#include <gtest/gtest.h>

namespace korvald::util {
namespace {

TEST(LenReadableTest, Units) {
  struct Case {
    int64_t n;
    int decimals;
    const char* want;
  } cases[] = {
      {1000, 2, "1000 B"},
      {-5, 2, "-5 B"},
      {0, 0, "0 B"},
      {1001, 2, "1.00 KB"},
      {1500, 2, "1.50 KB"},
      {1999, 2, "1.99 KB"},  // cut, not rounded
      {1000000, 2, "1000.00 KB"},
      {1000001, 2, "1.00 MB"},
      {1536000, 0, "1 MB"},
      {1536000, 3, "1.536 MB"},
      {2000000500, 2, "2.00 GB"},
      {1000000000001, 1, "1.0 TB"},
      {5500500000000000, 2, "5500.50 TB"},
      {1500, 5, "1.50000 KB"},  // more decimals than the unit has digits
      {1500, -1, "1 KB"},
  };
  for (const auto& c : cases) EXPECT_EQ(LenReadable(c.n, c.decimals), c.want) << c.n;
}

}  // namespace
}  // namespace korvald::util
