#include "Velkorn/read_dpi.h"

#include <gtest/gtest.h>

#include <limits>

#include "Velkorn/read_fixture.h"
#include "Velkorn/read_range.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::vector<RecT> Rows(std::vector<int64_t> values, int64_t t0 = 0) {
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
  for (const auto& c : cases) EXPECT_EQ(Times(thinningCalc(Rows(c.values))), c.times);
  // Texts never compare: first and last.
  std::vector<RecT> texts(6);
  for (size_t i = 0; i < texts.size(); ++i) {
    texts[i].Time = static_cast<int64_t>(i);
    texts[i].Value = std::string(1, static_cast<char>('a' + i));
  }
  EXPECT_EQ(Times(thinningCalc(texts)), (std::vector<int64_t>{0, 5}));
}

TEST(Thinning, MergeKeepsAnExtremeOnTheContinuationsFirstRow) {
  auto prev = thinningCalc(Rows({5, 6, 4, 7, 5}));  // 0, 2 (min 4), 3 (max 7), 4
  auto merged = thinningCalcNext(Rows({100, 6, 6, 6}, 5), prev);
  EXPECT_EQ(Times(merged), (std::vector<int64_t>{0, 2, 5, 8}));
  // The interval's first row is kept but no longer a candidate.
  merged = thinningCalcNext(Rows({3, 3}, 5), thinningCalc(Rows({1, 2, 2, 2, 2})));
  EXPECT_EQ(Times(merged), (std::vector<int64_t>{0, 1, 5, 6}));
}

TEST(Thinning, WidthSaturates) {
  EXPECT_EQ(ThinWidth(0, 100, 8), 50);
  EXPECT_EQ(ThinWidth(std::numeric_limits<int64_t>::min(), kMax, 1), kMax);
  EXPECT_EQ(ThinWidth(-kMax, kMax, 3), kMax);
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
  auto r = GetRange(base.bl, 1, 0, 39, lint, 8, false, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Times(*r->Recs), want);
  EXPECT_FALSE(r->StartCP.empty());
  EXPECT_FALSE(r->EndCP.empty());

  // From a pointer, forward: the same intervals.
  auto cp = GetCP(base.bl, 1, 0);
  ASSERT_TRUE(cp);
  auto f = GetRangeFromCP_DPI(base.bl, *cp, 0, 39, 10000, toMax, lint, 8, {});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(Times(*f->Recs), want);
  // Through the direction read.
  auto d = GetRangeDirection(base.bl, 1, 0, 39, 10000, toMax, lint, 8, {});
  ASSERT_TRUE(d);
  EXPECT_EQ(Times(*d->Recs), want);
}

TEST_F(ThinnedReadTest, PlainReadWhenNothingToThin) {
  auto plain = GetRangeWithCP(base.bl, 1, 5, 30, lint, false, {});
  ASSERT_TRUE(plain);
  for (int64_t dpi : {0, 25, 26, 1000}) {
    auto r = GetRange(base.bl, 1, 5, 30, lint, dpi, false, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(Times(*r->Recs), Times(*plain->Recs)) << dpi;
  }
  // Without a converter only the plain read works.
  EXPECT_EQ(GetRange(base.bl, 1, 0, 39, Converter{}, 8, false, {}).error().Message(),
            "cannot be used with type any");
  EXPECT_TRUE(GetRange(base.bl, 1, 0, 39, Converter{}, 0, false, {}));
  // A window beside the series: empty, no error.
  auto none = GetRange(base.bl, 1, 100, 200, lint, 8, false, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Recs->empty());
}

// A negative dpi used to make the interval width negative, so the read never advanced and spun
// until the time-out re-taking the base write lock; it is refused at once.
TEST_F(ThinnedReadTest, NegativeDpiIsRefused) {
  auto cp = GetCP(base.bl, 1, 0);
  ASSERT_TRUE(cp);
  EXPECT_EQ(GetRange(base.bl, 1, 0, 39, lint, -4, false, {}).error().Message(), "invalid dpi");
  EXPECT_EQ(GetRangeFromCP_DPI(base.bl, *cp, 0, 39, 100, toMax, lint, -4, {}).error().Message(),
            "invalid dpi");
  EXPECT_TRUE(GetRangeFromCP_DPI(base.bl, *cp, 0, 39, 0, toMax, lint, 8, {})
                  .error()
                  .Is(cust_error::DataIncorrectLimit));
  EXPECT_TRUE(GetRangeFromCP_DPI(base.bl, *cp, 0, 39, 10, 5, lint, 8, {})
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
  auto r = GetRange(base.bl, 1, 0, 2499, lint, 4, false, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Times(*r->Recs), (std::vector<int64_t>{0, 1000, 2499}));
  auto cp = GetCP(base.bl, 1, 0);
  ASSERT_TRUE(cp);
  // From a pointer it comes in chunks of 1000: the continuation's first row (1000) is the
  // maximum, and 1001 (value 0) the first minimum among the candidates, since the interval's
  // first row is not one.
  auto f = GetRangeFromCP_DPI(base.bl, *cp, 0, 2499, 100, toMax, lint, 4, {});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(Times(*f->Recs), (std::vector<int64_t>{0, 1000, 1001, 2499}));
}

}  // namespace
}  // namespace korvald::velkorn
