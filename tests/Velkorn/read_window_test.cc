#include "Velkorn/read_window.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <thread>

#include "Velkorn/read_fixture.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

constexpr int64_t kLo = std::numeric_limits<int64_t>::min();
constexpr int64_t kHi = std::numeric_limits<int64_t>::max();
constexpr int64_t kId = 7;

using Model = std::map<int64_t, int64_t>;  // time -> value

std::vector<std::pair<int64_t, int64_t>> Want(const Model& m, int64_t min, int64_t max) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (auto it = m.lower_bound(min); it != m.end() && it->first <= max; ++it) out.push_back(*it);
  return out;
}

std::vector<std::pair<int64_t, int64_t>> Got(const RecWitchCP& r) {
  std::vector<std::pair<int64_t, int64_t>> out;
  if (r.Recs) {
    for (const auto& rec : *r.Recs) out.emplace_back(rec.Time, std::get<int64_t>(rec.Value));
  }
  return out;
}

RecordPointerT Decoded(const std::string& text) {
  RecordPointerT p;
  EXPECT_TRUE(p.Decode(text)) << text;
  return p;
}

// A LINT series whose rows lie in part-filled and full blocks (as inserts and appends leave
// them) and in the last block in memory: times 10, 20, ... with gaps between blocks.
class RangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base.AddSeries(kId, LINT);
    int64_t t = 10;
    for (int fill : {4, 2, 3, 1, 4, 4, 2}) {
      for (int i = 0; i < fill; ++i, t += 10) Add(t, (t * 37) % 101);
      t += 25;  // a gap between blocks
      if (fill < 4) base.Cut(kId);
    }
    for (int i = 0; i < 3; ++i, t += 10) Add(t, (t * 37) % 101);  // in the last block only
  }
  void Add(int64_t t, int64_t v) {
    base.AppendInt(kId, t, v);
    model[t] = v;
  }
  Converter Lint() const { return base.conv.GetConverter(LINT); }

  testing::ReadBase base;
  Model model;
};

TEST_F(RangeTest, WindowsInBothDirectionsMatchTheModel) {
  const int64_t first = model.begin()->first, last = model.rbegin()->first;
  struct Case {
    int64_t min, max, limit;
  } cases[] = {
      {kLo, kHi, 10000},   {first, last, 3},     {first + 1, last - 1, 5}, {50, 60, 100},
      {45, 46, 100},       {100, 340, 1},        {last, last, 2},          {first, first, 1},
      {last - 25, kHi, 4}, {kLo, first - 1, 10}, {last + 1, kHi, 10},      {200, 420, 7},
  };
  for (const auto& c : cases) {
    for (int dir : {toMax, toMin}) {
      SCOPED_TRACE(::testing::Message()
                   << c.min << ".." << c.max << " limit " << c.limit << " dir " << dir);
      auto want = Want(model, c.min, c.max);
      auto r = GetRangeDirection(base.bl, Resolved(base.bl, kId), c.min, c.max, c.limit, dir,
                                 Lint(), 0, {});
      ASSERT_TRUE(r) << r.error().Message();
      auto got = Got(*r);
      const size_t n = std::min<size_t>(want.size(), static_cast<size_t>(c.limit));
      ASSERT_EQ(got.size(), n);
      if (dir == toMax) {
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
      } else {
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.end() - static_cast<ptrdiff_t>(n)));
      }
      EXPECT_EQ(r->HasContinuation, n == static_cast<size_t>(c.limit) && n > 0);
      if (want.empty()) {
        EXPECT_EQ(r->StartCP, "");
        EXPECT_EQ(r->EndCP, "");
      }

      // The whole-window read returns the same rows, the first and last named by its pointers.
      auto w = GetRangeWithCP(base.bl, Resolved(base.bl, kId), c.min, c.max, Lint(), false, {});
      ASSERT_TRUE(w) << w.error().Message();
      EXPECT_EQ(Got(*w), want);
      if (!want.empty()) {
        EXPECT_EQ(base.bl.GetPointerBlock(Decoded(w->StartCP)).has_value(), true);
        auto end = GetFromCP(base.bl, Decoded(w->EndCP), 1, toMax, Lint(), {});
        ASSERT_TRUE(end);
        EXPECT_EQ(Got(*end).front(), want.back());
      }
    }
  }
}

TEST_F(RangeTest, ContinuationFromThePointersReadsEveryRowOnce) {
  for (int64_t limit : {1, 2, 3, 5, 50}) {
    SCOPED_TRACE(limit);
    // Forward: continue from EndCP one time unit after the last row returned.
    std::vector<std::pair<int64_t, int64_t>> all;
    auto r =
        GetRangeDirection(base.bl, Resolved(base.bl, kId), 35, 400, limit, toMax, Lint(), 0, {});
    ASSERT_TRUE(r);
    for (int guard = 0; guard < 100; ++guard) {
      auto got = Got(*r);
      all.insert(all.end(), got.begin(), got.end());
      if (!r->HasContinuation) break;
      r = GetRangeFromCP(base.bl, Resolved(base.bl, kId), Decoded(r->EndCP), got.back().first + 1,
                         400, limit, toMax, Lint(), {});
      ASSERT_TRUE(r) << r.error().Message();
    }
    EXPECT_EQ(all, Want(model, 35, 400));

    // Backward: continue from StartCP one time unit before the earliest row returned.
    std::vector<std::pair<int64_t, int64_t>> back;
    r = GetRangeDirection(base.bl, Resolved(base.bl, kId), 35, 400, limit, toMin, Lint(), 0, {});
    ASSERT_TRUE(r);
    for (int guard = 0; guard < 100; ++guard) {
      auto got = Got(*r);
      back.insert(back.begin(), got.begin(), got.end());
      if (!r->HasContinuation) break;
      r = GetRangeFromCP(base.bl, Resolved(base.bl, kId), Decoded(r->StartCP), 35,
                         got.front().first - 1, limit, toMin, Lint(), {});
      ASSERT_TRUE(r) << r.error().Message();
    }
    EXPECT_EQ(back, Want(model, 35, 400));
  }
  // The exit row of a read stopped by its limit is its last row; a read from EndCP starts there.
  auto r = GetRangeDirection(base.bl, Resolved(base.bl, kId), kLo, kHi, 3, toMax, Lint(), 0, {});
  ASSERT_TRUE(r);
  auto again = GetFromCP(base.bl, Decoded(r->EndCP), 2, toMax, Lint(), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(Got(*again).front(), Got(*r).back());
}

TEST_F(RangeTest, LimitsDirectionsAndSeriesWithoutIndex) {
  EXPECT_TRUE(GetRangeDirection(base.bl, Resolved(base.bl, kId), kLo, kHi, 0, toMax, Lint(), 0, {})
                  .error()
                  .Is(cust_error::DataIncorrectLimit));
  EXPECT_TRUE(GetRangeDirection(base.bl, Resolved(base.bl, kId), kLo, kHi, 5, 3, Lint(), 0, {})
                  .error()
                  .Is(cust_error::DataIncorrectDirection));
  EXPECT_EQ(GetRangeDirection(base.bl, Resolved(base.bl, 99), kLo, kHi, 5, toMax, Lint(), 0, {})
                .error()
                .Message(),
            "not index found");
  EXPECT_EQ(
      GetRangeWithCP(base.bl, Resolved(base.bl, 99), kLo, kHi, Lint(), false, {}).error().Message(),
      "not index found");
  auto cp = GetCP(base.bl, Resolved(base.bl, kId), 0);
  ASSERT_TRUE(cp);
  EXPECT_TRUE(
      GetFromCP(base.bl, *cp, -1, toMax, Lint(), {}).error().Is(cust_error::DataIncorrectLimit));
  EXPECT_TRUE(
      GetFromCP(base.bl, *cp, 1, 0, Lint(), {}).error().Is(cust_error::DataIncorrectDirection));
  // Without a converter rows carry their stored bytes.
  auto raw = GetFromCP(base.bl, *cp, 1, toMax, Converter{}, {});
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<Raw8>(raw->Recs->front().Value),
            base.conv.Int64ToBinSlice(model.begin()->second));
}

// A series whose newest block was just begun (no rows yet) is read backward from the block
// before it.
TEST(RangeEmptyLast, BackwardFromAnEmptyLastBlock) {
  testing::ReadBase base;
  base.AddSeries(1, LINT);
  for (int64_t t = 1; t <= 6; ++t) base.AppendInt(1, t, t);
  base.Cut(1);
  const Converter lint = base.conv.GetConverter(LINT);
  auto r = GetRangeDirection(base.bl, Resolved(base.bl, 1), kLo, kHi, 3, toMin, lint, 0, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Got(*r), (std::vector<std::pair<int64_t, int64_t>>{{4, 4}, {5, 5}, {6, 6}}));
  auto v = GetValueAtTime(base.bl, Resolved(base.bl, 1), 100, lint, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Time, 6);
  auto lv = GetLastValue(base.bl, Resolved(base.bl, 1), lint);
  ASSERT_TRUE(lv);
  EXPECT_EQ(lv->Time, 6);
}

TEST(RangeLimit, AtMostTenThousandRowsPerPointerRead) {
  testing::ReadBase base(200);
  base.AddSeries(1, LINT);
  for (int64_t t = 0; t < 10050; ++t) base.AppendInt(1, t, t);
  auto r = GetRangeDirection(base.bl, Resolved(base.bl, 1), kLo, kHi, 20000, toMax,
                             base.conv.GetConverter(LINT), 0, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Recs->size(), 10000u);
  EXPECT_TRUE(r->HasContinuation);
  // The whole-window read stops taking blocks at its budget, less than one block over.
  auto w = GetRangeWithCP(base.bl, Resolved(base.bl, 1), kLo, kHi, Converter{}, false, {});
  ASSERT_TRUE(w);
  EXPECT_GE(w->Recs->size(), 10000u);
  EXPECT_LT(w->Recs->size(), 10200u);
  EXPECT_TRUE(w->HasContinuation);
}

TEST_F(RangeTest, PointsInTime) {
  const int64_t first = model.begin()->first, last = model.rbegin()->first;
  // At a row's time both directions give that row; between rows the neighbours.
  for (auto [t, v] : model) {
    auto right = GetValueAtTime(base.bl, Resolved(base.bl, kId), t, Lint(), true);
    auto left = GetValueAtTime(base.bl, Resolved(base.bl, kId), t, Lint(), false);
    ASSERT_TRUE(right && left);
    EXPECT_EQ(right->Time, t);
    EXPECT_EQ(left->Time, t);
    auto after = GetValueAtTime(base.bl, Resolved(base.bl, kId), t + 1, Lint(), true);
    if (t != last) {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->Time, model.upper_bound(t)->first);
    }
    EXPECT_EQ(std::get<int64_t>(right->Value), v);
  }
  EXPECT_EQ(
      GetValueAtTime(base.bl, Resolved(base.bl, kId), first - 1, Lint(), false).error().Message(),
      "no value available");
  EXPECT_EQ(
      GetValueAtTime(base.bl, Resolved(base.bl, kId), last + 1, Lint(), true).error().Message(),
      "no value available");

  auto lv = GetLastValue(base.bl, Resolved(base.bl, kId), Lint());
  ASSERT_TRUE(lv);
  EXPECT_EQ(lv->Time, last);
  EXPECT_EQ(GetLastValue(base.bl, Resolved(base.bl, 99), Lint()).error().Message(),
            "not index found");

  // GetCP: the first row at or after the time; the last row after the end.
  for (int64_t t :
       std::vector<int64_t>{first - 5, first, first + 3, 105, 300, last - 1, last, last + 100}) {
    SCOPED_TRACE(t);
    auto cp = GetCP(base.bl, Resolved(base.bl, kId), t);
    ASSERT_TRUE(cp) << cp.error().Message();
    auto row = GetFromCP(base.bl, *cp, 1, toMax, Lint(), {});
    ASSERT_TRUE(row);
    ASSERT_EQ(row->Recs->size(), 1u);
    auto it = model.lower_bound(t);
    const int64_t want = it == model.end() ? last : it->first;
    // Between two blocks the pointer names row 0 of the earlier block.
    if (row->Recs->front().Time != want) {
      EXPECT_EQ(cp->Row, 0);
      EXPECT_LT(row->Recs->front().Time, t);
    }
  }
  EXPECT_TRUE(GetCP(base.bl, Resolved(base.bl, 99), 0).error().Is(cust_error::SeriesIndexNotFound));
}

// Deletes leave a block's Min and Max as they were: a block whose bounds meet the window may
// hold none of its rows. The walks used to end there (whole-window read) or return a row before
// the window (forward seek).
TEST_F(RangeTest, WideBlockBoundsAfterDeletes) {
  auto chain = base.Chain(kId);
  ASSERT_GE(chain.size(), 4u);
  const int64_t at = chain[1];       // rows 75, 85 of a part-filled block
  base.PutHeaderField(at, 32, 1);    // one row left: 75
  base.PutHeaderField(at, 24, 300);  // Max kept wide, over the next block's rows
  model.erase(85);
  for (int dir : {toMax, toMin}) {
    auto r = GetRangeDirection(base.bl, Resolved(base.bl, kId), 80, 400, 100, dir, Lint(), 0, {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Got(*r), Want(model, 80, 400)) << dir;
  }
  auto w = GetRangeWithCP(base.bl, Resolved(base.bl, kId), 80, 400, Lint(), false, {});
  ASSERT_TRUE(w);
  EXPECT_EQ(Got(*w), Want(model, 80, 400));
}

TEST_F(RangeTest, ClientPointersAreCheckedBeforeUse) {
  auto chain = base.Chain(kId);
  const int64_t bs = base.bl.GetBlockSize();
  base.AddSeries(8, LINT);
  base.AppendInt(8, 1, 1);
  base.Cut(8);
  const int64_t other = base.Chain(8).front();
  struct Case {
    int64_t id, offset, row;
  } bad[] = {
      {kId, 0, 0},             // the info block
      {kId, chain[0] + 1, 0},  // not a block start
      {kId, -bs, 0},           //
      {kId, bs * 100000, 0},   // beyond the data
      {kId, chain[0], base.bl.GetBlockDataSize()},
      {kId, chain[0], -1},
      {kId, other, 0},    // a block of another series
      {99, chain[0], 0},  // an unknown series
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(::testing::Message() << c.id << " " << c.offset << " " << c.row);
    RecordPointerT p;
    p.Id = c.id;
    p.Offset = c.offset;
    p.Row = c.row;
    auto r = GetRangeFromCP(base.bl, Resolved(base.bl, p.Id), p, kLo, kHi, 10, toMax, Lint(), {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(cust_error::DataIncorrectCP)) << r.error().Message();
  }
  // A freed block is no longer a place to read from.
  ASSERT_TRUE(base.bl.FreeBlockAt(chain[2]));
  RecordPointerT p;
  p.Id = kId;
  p.Offset = chain[2];
  EXPECT_TRUE(GetFromCP(base.bl, p, 10, toMax, Lint(), {}).error().Is(cust_error::DataIncorrectCP));
}

// A header met on a walk must not size the read: a row count above the rows per block, or an
// unknown class, is corruption, never a read of the bytes after the block.
TEST_F(RangeTest, CorruptHeadersEndTheWalk) {
  auto chain = base.Chain(kId);
  for (auto [field, value] :
       std::vector<std::pair<int64_t, int64_t>>{{32, base.bl.GetBlockDataSize() + 1}, {32, -1}}) {
    testing::ReadBase fresh;
    fresh.AddSeries(kId, LINT);
    for (int64_t t = 1; t <= 12; ++t) fresh.AppendInt(kId, t, t);
    auto c = fresh.Chain(kId);
    fresh.PutHeaderField(c[1], field, value);
    auto r =
        GetRangeDirection(fresh.bl, Resolved(fresh.bl, kId), kLo, kHi, 100, toMax, Lint(), 0, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(cust_error::BaseBlockDataCorrupt)) << r.error().Message();
    auto w = GetRangeWithCP(fresh.bl, Resolved(fresh.bl, kId), kLo, kHi, Lint(), false, {});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(cust_error::BaseBlockDataCorrupt));
  }
  // The class byte.
  uint8_t cls = 7;
  ASSERT_TRUE(base.bl.DataFile()->WriteAt(std::span<const uint8_t>(&cls, 1), chain[1] + 49));
  base.bl.Cache().Drop(chain[1]);
  auto r = GetRangeDirection(base.bl, Resolved(base.bl, kId), kLo, kHi, 100, toMax, Lint(), 0, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(cust_error::BaseBlockDataCorrupt));
}

TEST_F(RangeTest, DeadlineAndCancellation) {
  config::Cfg.Update([](config::CfgValuesT& v) { v.WebClientApi.DTimeout = {}; });
  auto r = GetRangeDirection(base.bl, Resolved(base.bl, kId), kLo, kHi, 100, toMax, Lint(), 0, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsDeadline());
  EXPECT_EQ(r.error().Code(), 0);
  EXPECT_TRUE(GetRangeWithCP(base.bl, Resolved(base.bl, kId), kLo, kHi, Lint(), false, {})
                  .error()
                  .IsDeadline());
  config::Cfg.Update(
      [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
  std::stop_source stop;
  stop.request_stop();
  auto c = GetRangeDirection(base.bl, Resolved(base.bl, kId), kLo, kHi, 100, toMax, Lint(), 0,
                             {stop.get_token()});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "context canceled");
  // An outer deadline that has passed ends the read too.
  ReadCancel past{{}, ReadClock::now() - std::chrono::seconds(1)};
  EXPECT_TRUE(GetRangeWithCP(base.bl, Resolved(base.bl, kId), kLo, kHi, Lint(), false, past)
                  .error()
                  .IsDeadline());
}

// Readers take the last block's header and rows from one copy while the writer appends.
TEST(RangeConcurrency, ReadsBesideAppends) {
  testing::ReadBase base(8);
  base.AddSeries(1, LINT);
  base.AppendInt(1, 0, 0);
  const Converter lint = base.conv.GetConverter(LINT);
  std::thread writer([&] {
    for (int64_t t = 1; t < 600; ++t) base.AppendInt(1, t, t);
  });
  int64_t seen = 0;
  for (int i = 0; i < 300; ++i) {
    auto lv = GetLastValue(base.bl, Resolved(base.bl, 1), lint);
    ASSERT_TRUE(lv);
    EXPECT_GE(lv->Time, seen);
    seen = lv->Time;
    EXPECT_EQ(std::get<int64_t>(lv->Value), lv->Time);
    auto r = GetRangeDirection(base.bl, Resolved(base.bl, 1), kLo, kHi, 50, toMin, lint, 0, {});
    ASSERT_TRUE(r) << r.error().Message();
    for (size_t k = 1; k < r->Recs->size(); ++k) {
      EXPECT_EQ((*r->Recs)[k].Time, (*r->Recs)[k - 1].Time + 1);
    }
  }
  writer.join();
}

class BlobRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base.AddSeries(kId, STRING);
    for (int64_t t = 100; t <= 900; t += 100) {
      // Lengths around the chunk size (4 rows x 20 bytes: 80 bytes of payload per block).
      std::string v(static_cast<size_t>((t / 100) * 37 % 200), static_cast<char>('a' + t / 100));
      base.AppendBlob(kId, t, v);
      values[t] = v;
    }
  }
  std::vector<std::pair<int64_t, std::string>> GotText(const RecWitchCP& r) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& rec : *r.Recs) out.emplace_back(rec.Time, std::get<std::string>(rec.Value));
    return out;
  }
  std::vector<std::pair<int64_t, std::string>> Want(int64_t min, int64_t max) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (auto& [t, v] : values) {
      if (t >= min && t <= max) out.emplace_back(t, v);
    }
    return out;
  }
  testing::ReadBase base;
  std::map<int64_t, std::string> values;
};

TEST_F(BlobRangeTest, RecordsAcrossBlocks) {
  const Converter text = base.conv.GetConverter(STRING);
  for (auto [min, max, limit] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {kLo, kHi, 100}, {250, 650, 100}, {300, 300, 100}, {100, 900, 2}}) {
    for (int dir : {toMax, toMin}) {
      SCOPED_TRACE(::testing::Message() << min << ".." << max << " " << dir);
      auto r =
          GetRangeDirection(base.bl, Resolved(base.bl, kId), min, max, limit, dir, text, 0, {});
      ASSERT_TRUE(r) << r.error().Message();
      auto want = Want(min, max);
      if (static_cast<int64_t>(want.size()) > limit) {
        want = dir == toMax ? decltype(want)(want.begin(), want.begin() + limit)
                            : decltype(want)(want.end() - limit, want.end());
      }
      EXPECT_EQ(GotText(*r), want);
    }
    auto w = GetRangeWithCP(base.bl, Resolved(base.bl, kId), min, max, text, false, {});
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(GotText(*w), Want(min, max));
    EXPECT_EQ(w->StartCP, "");
  }
  auto lv = GetLastValue(base.bl, Resolved(base.bl, kId), Converter{});
  ASSERT_TRUE(lv);
  EXPECT_EQ(lv->Time, 900);
  EXPECT_EQ(std::get<Bytes>(lv->Value), Bytes(values[900].begin(), values[900].end()));
  auto cp = GetCP(base.bl, Resolved(base.bl, kId), 500);
  ASSERT_TRUE(cp);
  auto at = GetFromCP(base.bl, *cp, 1, toMax, text, {});
  ASSERT_TRUE(at);
  EXPECT_EQ(GotText(*at).front().first, 500);
}

// A record's later blocks must belong to the same record: a chunk whose time differs ends the
// read as corruption instead of taking another record's bytes.
TEST_F(BlobRangeTest, ChainThatLeavesItsRecordIsCorrupt) {
  std::vector<int64_t> chain = base.Chain(kId);
  // Record 200 has 74 value bytes + 4: one block; record 300 (111 bytes) two. Find a two-block
  // record and change the time of its second block.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    auto a = SnapHeader(base.bl, chain[i], kId);
    auto b = SnapHeader(base.bl, chain[i + 1], kId);
    ASSERT_TRUE(a && b);
    if (a->Min == b->Min && a->Offset != 0) {
      base.PutHeaderField(chain[i + 1], 16, a->Min + 1);
      auto r =
          GetRangeWithCP(base.bl, Resolved(base.bl, kId), a->Min, a->Min, Converter{}, false, {});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(cust_error::BaseBlockDataCorrupt));
      return;
    }
  }
  FAIL() << "no record of two blocks";
}

}  // namespace
}  // namespace korvald::velkorn
