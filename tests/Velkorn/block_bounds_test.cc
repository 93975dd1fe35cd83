#include "Velkorn/block_bounds.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

#include "Velkorn/math_select/calculators.h"
#include "tamv-convert/type_codes.h"

namespace korvald::velkorn {
namespace {

using math_select::MathValue;
using math_select::MinMaxCalc;
using tamv_types::ByteOrder;

constexpr int64_t kLow = std::numeric_limits<int64_t>::min();
constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();

bool Same(const MathValue& a, const MathValue& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<double>(&a)) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b));
  }
  return a == b;
}

MathValue ResultOf(const MinMaxCalc& c) { return std::get<MathValue>(c.Result()); }

uint64_t D(double d) { return std::bit_cast<uint64_t>(d); }
uint64_t I(int64_t i) { return std::bit_cast<uint64_t>(i); }

struct Case {
  int64_t type;
  std::vector<std::vector<uint64_t>> blocks;  // stored 64-bit patterns, block by block
};

// Feeding each block's bound rows ends where feeding every row ends, for the minimum and the
// maximum, in both byte orders: -0.0 and 0.0 (equal, so the first one stays), NaNs (never win),
// equal extremes in several blocks, rows equal to the start values, and blocks with no row that
// beats them.
TEST(BlockBoundsTest, BoundRowsStandForTheirBlocks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double big = std::numeric_limits<double>::max();
  const std::vector<Case> cases = {
      {tamv_types::LREAL, {{D(-0.0), D(0.0)}, {D(0.0), D(-0.0)}, {D(-0.0)}}},
      {tamv_types::LREAL, {{D(0.0)}, {D(-0.0), D(0.0)}}},
      {tamv_types::LREAL, {{D(nan), D(nan)}, {D(-nan)}}},
      {tamv_types::LREAL, {{D(nan), D(1), D(nan)}, {D(1), D(nan)}, {D(2), D(-3), D(2)}, {D(2)}}},
      {tamv_types::LREAL, {{D(-big), D(big)}, {D(big), D(-big)}}},
      {tamv_types::LREAL, {{D(-inf), D(inf)}, {D(inf)}, {D(nan), D(-inf)}}},
      {tamv_types::LINT, {{I(kLow), I(kHigh)}, {I(5), I(5)}, {I(kHigh), I(kLow)}}},
      {tamv_types::LINT, {{I(kLow)}, {I(kHigh)}}},
      {tamv_types::LINT, {{I(-7), I(3)}, {I(-7)}, {I(3), I(-8)}}},
      {tamv_types::ULINT, {{0, 0}, {~uint64_t{0}}, {uint64_t{1} << 63, 1}}},
  };
  for (ByteOrder order : {ByteOrder::kBigEndian, ByteOrder::kLittleEndian}) {
    const tamv_types::ConvertT conv = tamv_types::NewConvert(order);
    for (size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE("case " + std::to_string(c) + " order " + std::to_string(int(order)));
      MinMaxCalc allMin(false), allMax(true), bMin(false), bMax(true);
      for (MinMaxCalc* m : {&allMin, &allMax, &bMin, &bMax}) {
        ASSERT_TRUE(m->Init(conv, cases[c].type, kLow, kHigh));
      }
      int64_t t = 0;
      for (const auto& words : cases[c].blocks) {
        std::vector<RowT> rows;
        for (uint64_t w : words) {
          RowT r;
          r.Time = t++;
          r.Val = conv.Int64ToBinSlice(std::bit_cast<int64_t>(w));
          rows.push_back(r);
        }
        allMin.NextRows(rows);
        allMax.NextRows(rows);
        auto e = MakeBounds(cases[c].type, order, 130, 1, kNoBlock, kNoBlock, rows.front().Time,
                            rows.back().Time, rows);
        ASSERT_TRUE(e);
        RowT r;
        r.Time = e->min;
        if (e->hasLo) {
          r.Val = e->lo;
          bMin.Next(r);
        }
        if (e->hasHi) {
          r.Val = e->hi;
          bMax.Next(r);
        }
      }
      EXPECT_TRUE(Same(ResultOf(allMin), ResultOf(bMin)));
      EXPECT_TRUE(Same(ResultOf(allMax), ResultOf(bMax)));
    }
  }
  // A start value itself never beats the start: no bound row.
  const tamv_types::ConvertT conv = tamv_types::NewConvert(ByteOrder::kBigEndian);
  RowT r;
  r.Val = conv.Float64ToBinSlice(-big);
  auto e = MakeBounds(tamv_types::LREAL, ByteOrder::kBigEndian, 130, 1, kNoBlock, kNoBlock, 0, 0,
                      std::span<const RowT>(&r, 1));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->hasLo);
  EXPECT_FALSE(e->hasHi);
  // Types without bounds, and blocks without rows, have no entry.
  EXPECT_FALSE(MakeBounds(tamv_types::REAL, ByteOrder::kBigEndian, 130, 1, kNoBlock, kNoBlock, 0, 0,
                          std::span<const RowT>(&r, 1)));
  EXPECT_FALSE(
      MakeBounds(tamv_types::LREAL, ByteOrder::kBigEndian, 130, 1, kNoBlock, kNoBlock, 0, 0, {}));
}

BlockBoundsE Entry(int64_t offset, int64_t next) {
  BlockBoundsE e;
  e.offset = offset;
  e.next = next;
  e.kind = BoundKind::kF64;
  return e;
}

// A walk follows the chain while entries exist and are taken; a dropped entry stops it there;
// a full store replaces entries in turn and keeps its size.
TEST(BlockBoundsTest, FollowDropAndCapacity) {
  BlockBoundsT b(3);
  EXPECT_EQ(b.Follow(100, [](const BlockBoundsE&) { return true; }), 100);
  b.Put(Entry(100, 200));
  b.Put(Entry(200, 300));
  b.Put(Entry(300, kNoBlock));
  std::vector<int64_t> seen;
  auto all = [&](const BlockBoundsE& e) {
    seen.push_back(e.offset);
    return true;
  };
  EXPECT_EQ(b.Follow(100, all), kNoBlock);
  EXPECT_EQ(seen, (std::vector<int64_t>{100, 200, 300}));
  EXPECT_EQ(b.Follow(100, [](const BlockBoundsE& e) { return e.offset != 200; }), 200);

  b.Drop(200);
  EXPECT_FALSE(b.Find(200));
  EXPECT_EQ(b.Follow(100, [](const BlockBoundsE&) { return true; }), 200);
  b.Put(Entry(200, 300));  // back in the dropped slot
  EXPECT_EQ(b.TEST_Size(), 3);
  b.Put(Entry(400, kNoBlock));  // full: one entry goes
  b.Put(Entry(500, kNoBlock));
  EXPECT_EQ(b.TEST_Size(), 3);
  EXPECT_TRUE(b.Find(400));
  EXPECT_TRUE(b.Find(500));
  b.Put(Entry(500, 600));  // renewed in place
  EXPECT_EQ(b.Find(500)->next, 600);
  EXPECT_EQ(b.TEST_Size(), 3);
  b.Clear();
  EXPECT_EQ(b.TEST_Size(), 0);
  EXPECT_FALSE(b.Find(500));
}

}  // namespace
}  // namespace korvald::velkorn
