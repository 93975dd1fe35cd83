/*
 * Compares MinMaxCalc results for the same rows reached three ways: one calculator built with a
 * second argument of false is the reference, one is fed row by row through Next, and one gets the
 * rows as two spans through NextRows. Rows are made from raw 64-bit words through a converter, so
 * each bit pattern is read as every listed type in both byte orders. Results must match in variant
 * kind and, for doubles, in bit pattern, and Show prints both sides when they differ.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Velkorn/math_select/calculators.h"
#include "tamv-convert/type_codes.h"

namespace korvald::velkorn::math_select {
namespace {

using tamv_types::ByteOrder;

// Same kind and, for floats, the same bit pattern (so that NaN and -0 count).
bool Same(const MathValue& a, const MathValue& b) {
  // Different alternatives never match, so an int64_t 7 against a double 7 is a failure.
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<double>(&a)) {
    // Comparing bits instead of using == lets two NaNs with one pattern match and tells 0.0 from
    // -0.0, which == would call equal.
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b));
  }
  return a == b;
}

std::string Show(const MathValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Any other alternative prints as "(other)"; the text only serves the failure message.
        if constexpr (std::is_arithmetic_v<T>) return std::to_string(x);
        return "(other)";
      },
      v);
}

// Rows at times 0, 1, 2, ... whose stored bytes are the 64-bit patterns given.
std::vector<RowT> Rows(const tamv_types::ConvertT& conv, const std::vector<uint64_t>& words) {
  std::vector<RowT> rows;
  for (size_t k = 0; k < words.size(); ++k) {
    RowT r;
    r.Time = static_cast<int64_t>(k);
    // The word is written through the converter, so the stored bytes follow its byte order.
    r.Val = conv.Int64ToBinSlice(std::bit_cast<int64_t>(words[k]));
    rows.push_back(r);
  }
  return rows;
}

// These keep a double's or an int64_t's bit pattern, so one set can mix both kinds, e.g. I(-7) is
// 0xFFFFFFFFFFFFFFF9.
uint64_t D(double d) { return std::bit_cast<uint64_t>(d); }
uint64_t I(int64_t i) { return std::bit_cast<uint64_t>(i); }

// The typed path of the 64-bit types gives what decoding every row gives, for every numeric
// type, both byte orders, rows fed one by one or as runs, and rows outside the window (times 0
// and the last are outside [1, n - 2]).
TEST(MinMaxCalcTest, TypedPathMatchesDecodedPath) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<uint64_t>> sets = {
      {},
      {0, 0},
      {I(99), I(5), I(-7), I(-3), I(99)},
      {I(-99), I(-5), I(-1), I(-3), I(-99)},
      {0, ~uint64_t{0}, uint64_t{1} << 63, (uint64_t{1} << 63) - 1, 7, 0},
      {D(100), D(1.5), D(-2.25), D(1e300), D(-1e300), D(-100)},
      {D(0), D(nan), D(3), D(-4), D(0)},
      {D(0), D(3), D(nan), D(-4), D(nan), D(0)},
      {D(0), D(-0.0), D(0.0), D(0)},
      {D(-inf), D(inf), D(-inf), D(inf)},
      {D(0), D(-nan), D(0)},
      {I(std::numeric_limits<int64_t>::min()), I(std::numeric_limits<int64_t>::max()), I(0), 1},
  };
  const int64_t types[] = {tamv_types::SINT,  tamv_types::INT,   tamv_types::DINT,
                           tamv_types::LINT,  tamv_types::USINT, tamv_types::UINT,
                           tamv_types::UDINT, tamv_types::ULINT, tamv_types::REAL,
                           tamv_types::LREAL, tamv_types::BYTE,  tamv_types::BOOL};
  for (ByteOrder order : {ByteOrder::kBigEndian, ByteOrder::kLittleEndian}) {
    const tamv_types::ConvertT conv = tamv_types::NewConvert(order);
    for (int64_t type : types) {
      for (size_t s = 0; s < sets.size(); ++s) {
        const std::vector<RowT> rows = Rows(conv, sets[s]);
        // With lo 1 this leaves out the first and last rows, e.g. five rows give [1, 3]; two rows
        // give [1, 0] and none [1, -2], so no row falls inside.
        const int64_t hi = static_cast<int64_t>(rows.size()) - 2;
        for (bool is_max : {false, true}) {
          SCOPED_TRACE("order " + std::to_string(static_cast<int>(order)) + ", type " +
                       std::to_string(type) + ", set " + std::to_string(s) +
                       (is_max ? ", max" : ", min"));
          // decoded, built with false, is the reference; single and runs keep the default path.
          MinMaxCalc decoded(is_max, false), single(is_max), runs(is_max);
          ASSERT_TRUE(decoded.Init(conv, type, 1, hi));
          ASSERT_TRUE(single.Init(conv, type, 1, hi));
          ASSERT_TRUE(runs.Init(conv, type, 1, hi));
          for (const RowT& r : rows) {
            decoded.Next(r);
            single.Next(r);
          }
          // The split puts a span boundary mid-set: five rows give spans of 2 and 3, and an empty
          // set gives two empty spans.
          const size_t half = rows.size() / 2;
          runs.NextRows(std::span<const RowT>(rows.data(), half));
          runs.NextRows(std::span<const RowT>(rows.data() + half, rows.size() - half));
          const MathValue want = std::get<MathValue>(decoded.Result());
          EXPECT_TRUE(Same(std::get<MathValue>(single.Result()), want))
              << Show(std::get<MathValue>(single.Result())) << " vs " << Show(want);
          EXPECT_TRUE(Same(std::get<MathValue>(runs.Result()), want))
              << Show(std::get<MathValue>(runs.Result())) << " vs " << Show(want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvald::velkorn::math_select
