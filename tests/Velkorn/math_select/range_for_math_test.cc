#include "Velkorn/math_select/range_for_math.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Velkorn/read_fixture.h"
#include "Velkorn/read_series.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn::math_select {
namespace {

double F(const MathMap& m, const std::string& k) { return std::get<double>(m.at(k)); }

struct Row {
  int64_t t;
  double v;
};

// The results do not depend on where block boundaries fall: every case runs with 2 and with 200
// rows per block.
class MathTest : public ::testing::TestWithParam<int64_t> {
 protected:
  cust_error::Result<MathMap> Aggregate(int64_t type, const std::vector<Row>& rows, int64_t min,
                                        int64_t max, int64_t algorithm) {
    base = std::make_unique<velkorn::testing::ReadBase>(GetParam());
    base->AddSeries(1, type);
    for (const auto& r : rows) {
      if (type == REAL || type == LREAL) {
        base->AppendFloat(1, r.t, r.v);
      } else {
        base->AppendInt(1, r.t, static_cast<int64_t>(r.v));
      }
    }
    return GetRangeForMath(base->bl, base->conv, Resolved(base->bl, 1), min, max, algorithm, {});
  }
  std::unique_ptr<velkorn::testing::ReadBase> base;
};

TEST_P(MathTest, IntegralReachesTheEdgesByInterpolation) {
  auto m = Aggregate(LREAL, {{-10, 0}, {50, 10}, {150, 10}}, 0, 100, IntegralA);
  ASSERT_TRUE(m) << m.error().Message();
  const double want = (10.0 / 6 + 10) * 0.5 * 50 + (10 + 10) * 0.5 * 50;
  EXPECT_NEAR(F(*m, "integral"), want, 1e-9);
  EXPECT_NEAR(F(*m, "average"), want / 100, 1e-9);
  EXPECT_EQ(m->size(), 2u);

  // Rows at both ends: no interpolation.
  m = Aggregate(LREAL, {{-5, 100}, {0, 2}, {60, 4}, {100, 6}, {130, 100}}, 0, 100, IntegralA);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(F(*m, "integral"), 3.0 * 60 + 5.0 * 40);
  EXPECT_DOUBLE_EQ(F(*m, "average"), (180.0 + 200) / 100);

  // One row alone: integral 0, average not a number; with a row after, it runs to max.
  m = Aggregate(LREAL, {{50, 3}}, 0, 100, IntegralA);
  ASSERT_TRUE(m);
  EXPECT_EQ(F(*m, "integral"), 0);
  EXPECT_TRUE(std::isnan(F(*m, "average")));
  m = Aggregate(LREAL, {{50, 4}, {150, 14}}, 0, 100, IntegralA);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(F(*m, "integral"), (4 + 9) * 0.5 * 50);
}

TEST_P(MathTest, WorkingTime) {
  auto m = Aggregate(BOOL, {{0, 1}, {40, 0}, {70, 1}, {120, 0}}, 0, 100, WorkTimeA);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(std::get<int64_t>(m->at("work_time")), 70);
  EXPECT_DOUBLE_EQ(F(*m, "work_time_percent"), 0.7);
  // The time after the last true row counts only when a row after it is fed.
  m = Aggregate(BOOL, {{-20, 1}, {30, 0}, {80, 1}}, 0, 100, WorkTimeA);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<int64_t>(m->at("work_time")), 30);
}

TEST_P(MathTest, MinimumAndMaximumPerType) {
  using tamv_types::Value;
  struct Case {
    int64_t type;
    std::vector<Row> rows;
    Value min, max;
  } cases[] = {
      {SINT,
       {{-5, -100}, {1, 3}, {2, -7}, {3, 9}, {200, 100}},
       Value(int8_t{-7}),
       Value(int8_t{9})},
      {ULINT, {{1, 5}, {2, 1}, {3, 8}}, Value(uint64_t{1}), Value(uint64_t{8})},
      {REAL, {{1, 2.5}, {2, -1.5}, {3, 0}}, Value(-1.5f), Value(2.5f)},
      {BOOL, {{1, 0}, {2, 1}}, Value(false), Value(true)},
      // A window without rows keeps the start values.
      {SINT, {{500, 1}}, Value(int8_t{127}), Value(int8_t{-128})},
      // A CHAR decodes to text, which never compares with the unsigned 8-bit start values.
      {CHAR, {{1, 65}, {2, 66}}, Value(uint8_t{255}), Value(uint8_t{0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto m = Aggregate(c.type, c.rows, 0, 100, MinA | MaxA);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->at("min"), c.min);
    EXPECT_EQ(m->at("max"), c.max);
  }
}

TEST_P(MathTest, Refusals) {
  auto m = Aggregate(LINT, {{1, 1}}, 0, 100, 16);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
  EXPECT_EQ(Aggregate(TIME, {{1, 1}}, 0, 100, MinA).error().Message(), "invalid series type");
  EXPECT_TRUE(GetRangeForMath(base->bl, base->conv, Resolved(base->bl, 42), 0, 100, MinA, {})
                  .error()
                  .Is(cust_error::IncorrectSeriesId));
  // A window beside the series: the untouched calculators.
  m = Aggregate(LINT, {{1, 1}}, 500, 600, MinA | IntegralA);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("min"), tamv_types::Value(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(F(*m, "integral"), 0);
  config::Cfg.Update([](config::CfgValuesT& v) { v.WebClientApi.DTimeout = {}; });
  auto late = GetRangeForMath(base->bl, base->conv, Resolved(base->bl, 1), 0, 100, MinA, {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().IsDeadline());
}

INSTANTIATE_TEST_SUITE_P(RowsPerBlock, MathTest, ::testing::Values(2, 200));

}  // namespace
}  // namespace korvald::velkorn::math_select
