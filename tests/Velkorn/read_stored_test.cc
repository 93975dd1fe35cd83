// The stored-form reads give what the general reads give without a converter, whatever the block
// layer holds a block as: the file, the block cache (header only, loaded, or changed and not yet
// written) or the series' last block in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/read_fixture.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

constexpr int64_t kLo = std::numeric_limits<int64_t>::min();
constexpr int64_t kHi = std::numeric_limits<int64_t>::max();
constexpr int64_t kId = 7;

// The general result in the stored form: rows as 20 bytes each, and the texts.
struct Flat {
  std::string start, end;
  bool cont = false;
  std::vector<uint8_t> rows;
  bool operator==(const Flat&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Flat& f) {
  return os << "{" << f.start << ", " << f.end << ", " << f.cont << ", " << f.rows.size() / 20
            << " rows}";
}

Flat FromGeneral(const RecWitchCP& r) {
  Flat f{r.StartCP, r.EndCP, r.HasContinuation, {}};
  if (!r.Recs) return f;
  for (const RecT& rec : *r.Recs) {
    uint8_t row[20];
    util::PutI64(row, rec.Time);
    const auto& raw = std::get<Raw8>(rec.Value);
    std::memcpy(row + 8, raw.data(), 8);
    std::memcpy(row + 16, rec.Q.data(), 4);
    f.rows.insert(f.rows.end(), row, row + 20);
  }
  return f;
}

Flat FromStored(const StoredRangeT& r, const std::vector<uint8_t>& rows) {
  EXPECT_TRUE(r.served);
  EXPECT_GE(rows.size(), static_cast<size_t>(r.rows) * 20);
  return Flat{std::string(r.StartCP.view()), std::string(r.EndCP.view()), r.HasContinuation,
              std::vector<uint8_t>(rows.begin(), rows.begin() + r.rows * 20)};
}

// A LINT series in part-filled and full blocks and in the last block in memory, with gaps.
class StoredReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base.AddSeries(kId, LINT);
    int64_t t = 10;
    for (int fill : {4, 2, 3, 1, 4, 4, 2, 4, 3}) {
      for (int i = 0; i < fill; ++i, t += 10) base.AppendInt(kId, t, (t * 37) % 101);
      t += 25;
      if (fill < 4) base.Cut(kId);
    }
    for (int i = 0; i < 3; ++i, t += 10) base.AppendInt(kId, t, (t * 37) % 101);
    last_time = t - 10;
  }

  // Every direction read of a table of windows and limits, and the continuation of each from
  // its pointers, in both forms.
  void ExpectSameReads() {
    struct Case {
      int64_t min, max, limit;
    } cases[] = {
        {kLo, kHi, 10000},   {10, last_time, 3}, {11, last_time - 1, 5},
        {50, 60, 100},       {45, 46, 100},      {100, 340, 1},
        {last_time, kHi, 2}, {kLo, 9, 10},       {last_time + 1, kHi, 10},
        {200, 520, 7},
    };
    std::vector<uint8_t> rows;
    for (const auto& c : cases) {
      for (int dir : {toMax, toMin}) {
        SCOPED_TRACE(::testing::Message()
                     << c.min << ".." << c.max << " limit " << c.limit << " dir " << dir);
        auto g = GetRangeDirection(base.bl, Resolved(base.bl, kId), c.min, c.max, c.limit, dir, {},
                                   0, {});
        auto s = GetRangeDirectionStored(base.bl, Resolved(base.bl, kId), c.min, c.max, c.limit,
                                         dir, {}, rows);
        ASSERT_TRUE(g) << g.error().Message();
        ASSERT_TRUE(s) << s.error().Message();
        Flat want = FromGeneral(*g);
        ASSERT_EQ(FromStored(*s, rows), want);
        // Continue from the pointer a client would send back, until the window is read.
        for (int step = 0; want.cont && step < 50; ++step) {
          RecordPointerT p;
          ASSERT_TRUE(p.Decode(dir == toMax ? want.end : want.start));
          const int64_t edge =
              util::GetI64(dir == toMax ? &want.rows[want.rows.size() - 20] : &want.rows[0]);
          const int64_t lo = dir == toMax ? edge + 1 : c.min;
          const int64_t hi = dir == toMax ? c.max : edge - 1;
          auto gn =
              GetRangeFromCP(base.bl, Resolved(base.bl, p.Id), p, lo, hi, c.limit, dir, {}, {});
          auto sn = GetRangeFromCPStored(base.bl, Resolved(base.bl, p.Id), p, lo, hi, c.limit, dir,
                                         {}, rows);
          ASSERT_TRUE(gn) << gn.error().Message();
          ASSERT_TRUE(sn) << sn.error().Message();
          want = FromGeneral(*gn);
          ASSERT_EQ(FromStored(*sn, rows), want);
          if (want.rows.empty()) break;
        }
      }
    }
  }

  testing::ReadBase base;
  int64_t last_time = 0;
};

TEST_F(StoredReadTest, SameAsTheGeneralFormFromFileCacheAndLastBlock) {
  {
    SCOPED_TRACE("blocks in the file");
    ExpectSameReads();
  }
  const std::vector<int64_t> chain = base.Chain(kId);  // leaves the headers in the cache
  {
    SCOPED_TRACE("headers in the cache");
    ExpectSameReads();
  }
  for (size_t i = 0; i + 1 < chain.size(); i += 2) {
    auto ref = base.bl.GetBlockInfoByOffset(chain[i], kId, Access::kReader);
    ASSERT_TRUE(ref);
    ASSERT_TRUE(base.bl.GetBlockData(*ref->block));
  }
  {
    SCOPED_TRACE("bodies in the cache");
    ExpectSameReads();
  }
}

// A change the cache holds and the file does not have yet is what both forms read.
TEST_F(StoredReadTest, ChangedCachedBlockIsReadFromTheCache) {
  const int64_t at = base.Chain(kId)[1];
  {
    std::lock_guard lock(base.bl.WriteLock());
    auto ref = base.bl.GetBlockInfoByOffset(at, kId, Access::kWriter);
    ASSERT_TRUE(ref);
    ASSERT_TRUE(base.bl.GetBlockData(*ref->block));
    {
      std::lock_guard lk(ref->block->mx);
      ref->block->Rows[0].Val = base.conv.Int64ToBinSlice(4242);
    }
    ASSERT_TRUE(base.bl.MarkChanged(*ref->block));
  }
  std::vector<uint8_t> rows;
  auto s = GetRangeDirectionStored(base.bl, Resolved(base.bl, kId), kLo, kHi, 100, toMax, {}, rows);
  ASSERT_TRUE(s);
  bool seen = false;
  for (size_t k = 0; k < static_cast<size_t>(s->rows) * 20; k += 20) {
    seen = seen || util::GetI64(&rows[k + 8]) == 4242;
  }
  EXPECT_TRUE(seen);
  ExpectSameReads();
}

TEST_F(StoredReadTest, ErrorsAsTheGeneralForm) {
  std::vector<uint8_t> rows;
  struct Case {
    int64_t id, limit;
    int dir;
  } cases[] = {{kId, 5, 3}, {kId, 0, toMax}, {kId, -1, toMin}, {99, 5, toMax}};
  for (const auto& c : cases) {
    auto g =
        GetRangeDirection(base.bl, Resolved(base.bl, c.id), kLo, kHi, c.limit, c.dir, {}, 0, {});
    auto s = GetRangeDirectionStored(base.bl, Resolved(base.bl, c.id), kLo, kHi, c.limit, c.dir, {},
                                     rows);
    ASSERT_FALSE(g);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), g.error().Message());
  }
  // A pointer whose row lies beyond the block, and one into a damaged header.
  const std::vector<int64_t> chain = base.Chain(kId);
  RecordPointerT p;
  p.Id = kId;
  p.Offset = chain[0];
  p.Row = base.bl.GetBlockDataSize();
  auto g = GetRangeFromCP(base.bl, Resolved(base.bl, p.Id), p, kLo, kHi, 5, toMax, {}, {});
  auto s = GetRangeFromCPStored(base.bl, Resolved(base.bl, p.Id), p, kLo, kHi, 5, toMax, {}, rows);
  ASSERT_FALSE(g);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(cust_error::DataIncorrectCP));
  base.PutHeaderField(chain[2], 40, 99);  // the series id of the third block
  p.Row = 0;
  g = GetRangeFromCP(base.bl, Resolved(base.bl, p.Id), p, kLo, kHi, 100, toMax, {}, {});
  s = GetRangeFromCPStored(base.bl, Resolved(base.bl, p.Id), p, kLo, kHi, 100, toMax, {}, rows);
  ASSERT_FALSE(g);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), g.error().Message());
}

TEST(StoredReadBlob, BlobChainIsNotServed) {
  testing::ReadBase base;
  base.AddSeries(kId, BANY);
  base.AppendBlob(kId, 10, "abc");
  base.AppendBlob(kId, 20, "defg");
  std::vector<uint8_t> rows;
  auto s = GetRangeDirectionStored(base.bl, Resolved(base.bl, kId), kLo, kHi, 100, toMax, {}, rows);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->served);
  EXPECT_EQ(s->rows, 0);
}

}  // namespace
}  // namespace korvald::velkorn
