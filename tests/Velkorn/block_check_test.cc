#include "Velkorn/block_check.h"

#include <gtest/gtest.h>

#include "Velkorn/Util/big_endian.h"

namespace korvald::velkorn {
namespace {

// Stored rows of the given times (values and qualities do not matter to the checks).
std::vector<uint8_t> Rows(const std::vector<int64_t>& times) {
  std::vector<uint8_t> out(times.size() * kRowSize, 0xab);
  for (size_t i = 0; i < times.size(); ++i) util::PutI64(out.data() + i * kRowSize, times[i]);
  return out;
}

// What passes and what a repair keeps: the longest ascending run inside [Min, Max] and the
// bounds, so that one bad time early in a block costs that row, not the rows after it.
TEST(BlockCheckTest, RowsThatPassAndRowsKept) {
  constexpr int64_t kLow = std::numeric_limits<int64_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::vector<int64_t> times;
    int64_t above, below;
    bool pass;
    std::vector<int64_t> kept;  // slots
  };
  const Case cases[] = {
      {"sound", {10, 20, 30, 100}, kLow, kHigh, true, {0, 1, 2, 3}},
      {"torn after two rows", {10, 20, 0, 0}, kLow, kHigh, false, {0, 1}},
      {"one time too large early", {10, 95, 30, 40}, kLow, kHigh, false, {0, 2, 3}},
      {"time outside the header", {10, 20, 101, 100}, kLow, kHigh, false, {0, 1, 3}},
      {"a time twice: the later copy stays", {10, 20, 20, 30}, kLow, kHigh, false, {0, 2, 3}},
      {"below another block's first time", {10, 20, 30, 100}, kLow, 30, true, {0, 1}},
      {"above another block's last time", {10, 20, 30, 100}, 20, kHigh, true, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockHeader h;
    h.Min = 10;
    h.Max = 100;
    h.Offset = static_cast<int64_t>(c.times.size());
    const auto rows = Rows(c.times);
    EXPECT_EQ(RowsPass(h, rows), c.pass);
    EXPECT_EQ(RowsToKeep(h, rows, h.Offset, c.above, c.below), c.kept);
  }
}

}  // namespace
}  // namespace korvald::velkorn
