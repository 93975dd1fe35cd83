#include "Velkorn/read_dpi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Velkorn/read_fixture.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

using cust_error::Fail;
using cust_error::Result;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

std::vector<RecT> ValueRows(std::vector<int64_t> values, int64_t t0 = 0) {
  std::vector<RecT> out;
  for (size_t i = 0; i < values.size(); ++i) {
    RecT r;
    r.Time = t0 + static_cast<int64_t>(i);
    r.Value = values[i];
    out.push_back(r);
  }
  return out;
}

std::vector<int64_t> Times(const std::vector<RecT>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.Time);
  return out;
}

TEST(Thinning, KeepsFirstExtremesAndLast) {
  struct Case {
    std::vector<int64_t> values;
    std::vector<int64_t> times;
  } cases[] = {
      {{10, 30, 5, 40, 20}, {0, 2, 3, 4}},  // earlier extreme (min), later (max)
      {{7, 1, 9, 1, 9, 3}, {0, 1, 2, 5}},   // equal extremes keep their first occurrence
      {{4, 4, 4, 4, 4, 4}, {0, 5}},         // constant
      {{1, 5, 3, 2, 9}, {0, 4}},            // min first, max last
      {{1, 2, 3, 4}, {0, 1, 2, 3}},         // fewer than 5 rows stay
      {{9, 1, 5, 5, 5}, {0, 1, 4}},         // max first, min second
  };
  for (const auto& c : cases) EXPECT_EQ(Times(thinningCalc(ValueRows(c.values))), c.times);
  // Texts never compare: first and last.
  std::vector<RecT> texts(6);
  for (size_t i = 0; i < texts.size(); ++i) {
    texts[i].Time = static_cast<int64_t>(i);
    texts[i].Value = std::string(1, static_cast<char>('a' + i));
  }
  EXPECT_EQ(Times(thinningCalc(texts)), (std::vector<int64_t>{0, 5}));
}

TEST(Thinning, MergeKeepsAnExtremeOnTheContinuationsFirstRow) {
  auto prev = thinningCalc(ValueRows({5, 6, 4, 7, 5}));  // 0, 2 (min 4), 3 (max 7), 4
  auto merged = thinningCalcNext(ValueRows({100, 6, 6, 6}, 5), prev);
  EXPECT_EQ(Times(merged), (std::vector<int64_t>{0, 2, 5, 8}));
  // The interval's first row is kept but no longer a candidate.
  merged = thinningCalcNext(ValueRows({3, 3}, 5), thinningCalc(ValueRows({1, 2, 2, 2, 2})));
  EXPECT_EQ(Times(merged), (std::vector<int64_t>{0, 1, 5, 6}));
}

TEST(Thinning, WidthSaturates) {
  EXPECT_EQ(ThinWidth(0, 100, 8), 50);
  EXPECT_EQ(ThinWidth(std::numeric_limits<int64_t>::min(), kInt64Max, 1), kInt64Max);
  EXPECT_EQ(ThinWidth(-kInt64Max, kInt64Max, 3), kInt64Max);
}

// An independent thinning of the rows of [lo, hi]: first, extremes in time order, last.
std::vector<int64_t> Expect(const std::vector<std::pair<int64_t, int64_t>>& rows, int64_t lo,
                            int64_t hi) {
  std::vector<std::pair<int64_t, int64_t>> in;
  for (auto& r : rows) {
    if (r.first >= lo && r.first <= hi) in.push_back(r);
  }
  if (in.size() < 5) {
    std::vector<int64_t> t;
    for (auto& r : in) t.push_back(r.first);
    return t;
  }
  size_t mn = 0, mx = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].second < in[mn].second) mn = i;
    if (in[i].second > in[mx].second) mx = i;
  }
  size_t e = std::min(mn, mx), l = std::max(mn, mx);
  std::vector<int64_t> t{in[0].first};
  if (e != 0) t.push_back(in[e].first);
  if (l != in.size() - 1 && l != e) t.push_back(in[l].first);
  t.push_back(in.back().first);
  return t;
}

class ThinnedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base.AddSeries(1, LINT);
    for (int64_t t = 0; t < 40; ++t) {
      const int64_t v = (t * 37) % 23;
      base.AppendInt(1, t, v);
      rows.emplace_back(t, v);
    }
  }
  testing::ReadBase base;
  std::vector<std::pair<int64_t, int64_t>> rows;
  Converter lint = base.conv.GetConverter(LINT);
};

TEST_F(ThinnedReadTest, IntervalsOfTheWindow) {
  // dpi 8 over [0, 39]: w = 4 x 39 / 8 = 19: intervals [0, 19], [19, 38], [38, 57]. Each interval
  // goes on from where the previous one ended, so a row on a boundary is returned once.
  std::vector<int64_t> want;
  for (auto [lo, hi] : {std::pair{0, 19}, {20, 38}, {39, 57}}) {
    auto part = Expect(rows, lo, hi);
    want.insert(want.end(), part.begin(), part.end());
  }
  auto r = GetRange(base.bl, Resolved(base.bl, 1), 0, 39, lint, 8, false, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Times(*r->Recs), want);
  EXPECT_FALSE(r->StartCP.empty());
  EXPECT_FALSE(r->EndCP.empty());

  // From a pointer, forward: the same intervals.
  auto cp = GetCP(base.bl, Resolved(base.bl, 1), 0);
  ASSERT_TRUE(cp);
  auto f =
      GetRangeFromCP_DPI(base.bl, Resolved(base.bl, cp->Id), *cp, 0, 39, 10000, toMax, lint, 8, {});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(Times(*f->Recs), want);
  // Through the direction read.
  auto d = GetRangeDirection(base.bl, Resolved(base.bl, 1), 0, 39, 10000, toMax, lint, 8, {});
  ASSERT_TRUE(d);
  EXPECT_EQ(Times(*d->Recs), want);
}

TEST_F(ThinnedReadTest, PlainReadWhenNothingToThin) {
  auto plain = GetRangeWithCP(base.bl, Resolved(base.bl, 1), 5, 30, lint, false, {});
  ASSERT_TRUE(plain);
  for (int64_t dpi : {0, 25, 26, 1000}) {
    auto r = GetRange(base.bl, Resolved(base.bl, 1), 5, 30, lint, dpi, false, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(Times(*r->Recs), Times(*plain->Recs)) << dpi;
  }
  // Without a converter only the plain read works.
  EXPECT_EQ(
      GetRange(base.bl, Resolved(base.bl, 1), 0, 39, Converter{}, 8, false, {}).error().Message(),
      "cannot be used with type any");
  EXPECT_TRUE(GetRange(base.bl, Resolved(base.bl, 1), 0, 39, Converter{}, 0, false, {}));
  // A window beside the series: empty, no error.
  auto none = GetRange(base.bl, Resolved(base.bl, 1), 100, 200, lint, 8, false, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Recs->empty());
}

// A negative dpi used to make the interval width negative, so the read never advanced and spun
// until the time-out re-taking the base write lock; it is refused at once.
TEST_F(ThinnedReadTest, NegativeDpiIsRefused) {
  auto cp = GetCP(base.bl, Resolved(base.bl, 1), 0);
  ASSERT_TRUE(cp);
  EXPECT_EQ(GetRange(base.bl, Resolved(base.bl, 1), 0, 39, lint, -4, false, {}).error().Message(),
            "invalid dpi");
  EXPECT_EQ(
      GetRangeFromCP_DPI(base.bl, Resolved(base.bl, cp->Id), *cp, 0, 39, 100, toMax, lint, -4, {})
          .error()
          .Message(),
      "invalid dpi");
  EXPECT_TRUE(
      GetRangeFromCP_DPI(base.bl, Resolved(base.bl, cp->Id), *cp, 0, 39, 0, toMax, lint, 8, {})
          .error()
          .Is(cust_error::DataIncorrectLimit));
  EXPECT_TRUE(GetRangeFromCP_DPI(base.bl, Resolved(base.bl, cp->Id), *cp, 0, 39, 10, 5, lint, 8, {})
                  .error()
                  .Is(cust_error::DataIncorrectDirection));
}

// An interval of more than 1000 rows is read in chunks and merged; an extreme on the first row
// of a continuation chunk is kept.
TEST(ThinnedLong, MergesChunks) {
  testing::ReadBase base(200);
  base.AddSeries(1, LINT);
  for (int64_t t = 0; t < 2500; ++t) base.AppendInt(1, t, t == 1000 ? 99999 : t % 7);
  const Converter lint = base.conv.GetConverter(LINT);
  // dpi 4: one interval holds the whole window. The window read takes it in one piece: the
  // minimum is the first row.
  auto r = GetRange(base.bl, Resolved(base.bl, 1), 0, 2499, lint, 4, false, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Times(*r->Recs), (std::vector<int64_t>{0, 1000, 2499}));
  auto cp = GetCP(base.bl, Resolved(base.bl, 1), 0);
  ASSERT_TRUE(cp);
  // From a pointer it comes in chunks of 1000: the continuation's first row (1000) is the
  // maximum, and 1001 (value 0) the first minimum among the candidates, since the interval's
  // first row is not one.
  auto f =
      GetRangeFromCP_DPI(base.bl, Resolved(base.bl, cp->Id), *cp, 0, 2499, 100, toMax, lint, 4, {});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(Times(*f->Recs), (std::vector<int64_t>{0, 1000, 1001, 2499}));
}

// The backward thinned read as it was first made: every interval read backward again from the
// read's start (a backward chunk ends where it started), so that a long window cost the square of
// its rows. Its answers are what the read gives.
Result<RecWitchCP> BackwardByInterval(BlocksT& bl, RecordPointerT p, int64_t min, int64_t max,
                                      int64_t limit, const Converter& conv, int64_t dpi, bool own) {
  p.cp.clear();
  if (auto idx = bl.Index().Load(p.Id)) {
    if (limit < 1) return Fail(cust_error::DataIncorrectLimit);
    const BlockIndexData d = idx->Snapshot();
    if (d.Max < min || max < d.Min) return RecWitchCP{};
    min = std::max(min, d.Min);
    max = std::min(max, d.Max);
  }
  const ReadSeriesT s = Resolved(bl, p.Id);
  const StartBy by = own ? StartBy::kEngine : StartBy::kClient;
  auto read = [&](int64_t lo, int64_t hi) {
    return GetRangeFromCP(bl, s, p, lo, hi, 1000, toMin, conv, {}, by);
  };
  if (dpi >= static_cast<__int128>(max) - min) {
    return GetRangeFromCP(bl, s, p, min, max, limit, toMin, conv, {}, by);
  }
  const int64_t w = ThinWidth(min, max, dpi);
  RecWitchCP out;
  out.StartCP = p.String();
  out.Recs.emplace();
  for (int64_t lo = min;;) {
    const int64_t hi = static_cast<int64_t>(
        std::min<__int128>(static_cast<__int128>(lo) + w, std::numeric_limits<int64_t>::max()));
    auto chunk = read(lo, hi);
    own = true;
    if (!chunk) return Fail(chunk.error());
    (void)p.Decode(chunk->EndCP);
    p.cp.clear();
    std::string end_cp = chunk->EndCP;
    std::vector<RecT> rows = chunk->Recs ? *chunk->Recs : std::vector<RecT>{};
    if (rows.size() <= 3) {
      out.Recs->insert(out.Recs->end(), rows.begin(), rows.end());
    } else {
      std::vector<RecT> thinned = thinningCalc(rows);
      bool cont = chunk->HasContinuation;
      while (cont && thinned.back().Time < kInt64Max) {
        auto more = read(thinned.back().Time + 1, hi);
        if (!more) return Fail(more.error());
        if (!more->Recs || more->Recs->empty()) {
          end_cp = p.String();
          break;
        }
        (void)p.Decode(more->EndCP);
        p.cp.clear();
        thinned = thinningCalcNext(*more->Recs, thinned);
        end_cp = more->EndCP;
        cont = more->HasContinuation;
      }
      out.Recs->insert(out.Recs->end(), thinned.begin(), thinned.end());
    }
    out.EndCP = end_cp;
    if (hi >= max) return out;
    lo = hi;
    if (static_cast<int64_t>(out.Recs->size()) > limit) {
      out.HasContinuation = true;
      return out;
    }
  }
}

// What two reads answered: the error's text, or the rows (times and values) with the pointers.
std::string Answer(const Result<RecWitchCP>& r) {
  if (!r) return "error " + r.error().Message();
  std::string s = r->StartCP + " " + r->EndCP + (r->HasContinuation ? " more" : " done");
  if (!r->Recs) return s + " none";
  for (const RecT& rec : *r->Recs) {
    s += " " + std::to_string(rec.Time) + "=";
    if (const auto* i = std::get_if<int64_t>(&rec.Value)) s += std::to_string(*i);
    if (const auto* t = std::get_if<std::string>(&rec.Value)) s += *t;
  }
  return s;
}

// A backward thinned read gives what reading every interval again from its start gave, from the
// series' last block (the direction read) and from pointers, over windows and densities whose
// intervals fall into gaps, onto part-filled blocks, past the pointer and beyond the row limit.
TEST(ThinnedBackward, SameAnswerAsEveryIntervalReadFromTheStart) {
  testing::ReadBase base;
  base.AddSeries(1, LINT);
  base.AddSeries(2, STRING);
  int64_t n = 0;
  for (int64_t t = 0; t < 80; ++t) {
    if (t >= 25 && t < 37) continue;  // a gap of several intervals
    base.AppendInt(1, t, (t * 37) % 23);
    if (t % 3 == 0) base.AppendBlob(2, t, std::string(1, static_cast<char>('a' + t % 26)));
    if (++n % 7 == 0) base.Cut(1);  // part-filled blocks
  }
  const Converter lint = base.conv.GetConverter(LINT);
  const Converter text = base.conv.GetConverter(STRING);
  struct Window {
    int64_t min, max;
  } windows[] = {{0, 79}, {3, 60}, {20, 40}, {26, 35}, {-100, 1000}, {70, 79}};
  const int64_t dpis[] = {1, 3, 4, 7, 8, 13, 19, 40};
  const int64_t limits[] = {10000, 5, 1};
  for (int64_t id : {1, 2}) {
    const Converter& conv = id == 1 ? lint : text;
    const BlockIndexData d = base.bl.Index().Load(id)->Snapshot();
    // The direction read's start, and pointers a client got for rows before, in and after a gap.
    std::vector<std::pair<RecordPointerT, bool>> starts;
    RecordPointerT last;
    last.Id = id;
    last.Offset = d.E;
    last.Row = id == 1 ? base.bl.GetBlockDataSize() - 1 : 0;
    starts.emplace_back(last, true);
    for (int64_t t : {10, 30, 50}) {
      auto cp = GetCP(base.bl, Resolved(base.bl, id), t);
      ASSERT_TRUE(cp) << cp.error().Message();
      starts.emplace_back(*cp, false);
    }
    if (id == 2) {  // the series' empty last block
      RecordPointerT empty = last;
      empty.Offset = base.bl.LastBlocks().Load(id)->BlockOffset;
      starts.emplace_back(empty, false);
    }
    for (const auto& [p, own] : starts) {
      for (const Window& win : windows) {
        for (int64_t dpi : dpis) {
          for (int64_t limit : limits) {
            const std::string want =
                Answer(BackwardByInterval(base.bl, p, win.min, win.max, limit, conv, dpi, own));
            const auto got =
                GetRangeFromCP_DPI(base.bl, Resolved(base.bl, id), p, win.min, win.max, limit,
                                   toMin, conv, dpi, {}, own ? StartBy::kEngine : StartBy::kClient);
            EXPECT_EQ(Answer(got), want)
                << "series " << id << " from " << p.String() << " [" << win.min << ", " << win.max
                << "] dpi " << dpi << " limit " << limit;
          }
        }
      }
    }
    // The direction read is the read from its start.
    auto dir = GetRangeDirection(base.bl, Resolved(base.bl, id), 0, 79, 10000, toMin, conv, 8, {});
    EXPECT_EQ(Answer(dir), Answer(BackwardByInterval(base.bl, last, 0, 79, 10000, conv, 8, true)));
  }
}

// Intervals of more than one chunk: each keeps its latest 1000 rows (records) before thinning.
TEST(ThinnedBackward, LongIntervalsSameAnswer) {
  testing::ReadBase base(200);
  base.AddSeries(1, LINT);
  base.AddSeries(2, STRING);
  for (int64_t t = 0; t < 5000; ++t) {
    base.AppendInt(1, t, t == 1200 ? 99999 : (t * 7) % 13);
    if (t < 2500) base.AppendBlob(2, t, std::string(1, static_cast<char>('a' + t % 26)));
  }
  for (int64_t id : {1, 2}) {
    const Converter conv = base.conv.GetConverter(id == 1 ? LINT : STRING);
    const BlockIndexData d = base.bl.Index().Load(id)->Snapshot();
    RecordPointerT last;
    last.Id = id;
    last.Offset = d.E;
    last.Row = id == 1 ? base.bl.GetBlockDataSize() - 1 : 0;
    for (int64_t dpi : {4, 6, 9, 16, 100}) {
      for (auto [min, max] : {std::pair<int64_t, int64_t>{0, 4999}, {1000, 3999}}) {
        EXPECT_EQ(Answer(GetRangeFromCP_DPI(base.bl, Resolved(base.bl, id), last, min, max, 10000,
                                            toMin, conv, dpi, {}, StartBy::kEngine)),
                  Answer(BackwardByInterval(base.bl, last, min, max, 10000, conv, dpi, true)))
            << "series " << id << " [" << min << ", " << max << "] dpi " << dpi;
      }
    }
  }
}

}  // namespace
}  // namespace korvald::velkorn
