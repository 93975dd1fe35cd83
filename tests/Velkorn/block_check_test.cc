#include "Velkorn/block_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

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

// A block write cut off at a page boundary, at every byte of the block's rows up to the last
// row's value, over a position
// that held zeros (the file's new end) or the block's earlier version: the rows a repair keeps
// are each one written whole. The row a boundary cuts inside its value or quality (its time
// whole, the next time zero) was once kept, and served with bytes never written.
TEST(BlockCheckTest, TornWriteKeepsOnlyWholeRows) {
  constexpr int64_t kSlots = 8;
  constexpr int64_t kBlock = kSlots * kRowSize + blockInfoSize;
  constexpr int64_t kLow = std::numeric_limits<int64_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();
  // The block as written: rows of times 1000 + i with values and qualities of no zero byte.
  auto image = [&](int64_t rows) {
    std::vector<uint8_t> b(kBlock, 0);
    BlockHeader h;
    h.Min = 1000;
    h.Max = 1000 + rows - 1;
    h.Offset = rows;
    h.Id = 7;
    h.EncodeTo(b.data());
    for (int64_t i = 0; i < rows; ++i) {
      uint8_t* r = b.data() + blockInfoSize + i * kRowSize;
      util::PutI64(r, 1000 + i);
      for (int k = 8; k < kRowSize; ++k) r[k] = static_cast<uint8_t>(0x40 + i * 13 + k);
    }
    return b;
  };
  const std::vector<uint8_t> written = image(kSlots);
  const std::vector<std::vector<uint8_t>> before = {std::vector<uint8_t>(kBlock, 0), image(5)};
  for (size_t old = 0; old < before.size(); ++old) {
    // A cut after the last row's time leaves no later time to tell it: the one case of a body
    // the format cannot tell (README, "What a crash loses").
    const int64_t lastValue = blockInfoSize + (kSlots - 1) * kRowSize + 8;
    for (int64_t cut = blockInfoSize; cut < lastValue; ++cut) {
      SCOPED_TRACE("cut at byte " + std::to_string(cut) + (old ? " over the older version" : ""));
      // The block lies where a page boundary falls at `cut`.
      const int64_t at = 2 * kWritePage - cut;
      std::vector<uint8_t> torn = written;
      std::copy(before[old].begin() + cut, before[old].end(), torn.begin() + cut);
      const BlockHeader h = BlockHeader::DecodeFrom(torn.data());
      const std::span<const uint8_t> body(torn.data() + blockInfoSize, kSlots * kRowSize);
      const int64_t slots = std::min(h.Offset, SlotsBeforeTear(h, body, at + blockInfoSize));
      const auto kept = RowsToKeep(h, body, slots, kLow, kHigh);
      for (int64_t slot : kept) {
        const size_t from = static_cast<size_t>(blockInfoSize + slot * kRowSize);
        EXPECT_TRUE(
            std::equal(torn.begin() + from, torn.begin() + from + kRowSize, written.begin() + from))
            << "slot " << slot << " kept with bytes never written";
      }
      // Every row before the cut stays.
      EXPECT_EQ(static_cast<int64_t>(kept.size()), (cut - blockInfoSize) / kRowSize)
          << "rows written whole were dropped";
    }
  }
}

}  // namespace
}  // namespace korvald::velkorn
