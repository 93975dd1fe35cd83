// Calc: one aggregate over the rows of a series window, fed the rows in time order (including one
// row before and one after the window, which only the integral and the working time use), and
// the aggregate bits a client chooses them by.
//
// Results are typed values: "min" and "max" in the series' value kind (null for a type without
// numeric start values), "integral" and "average" as 64-bit floats, "work_time" as a signed
// 64-bit time, "work_time_percent" as a 64-bit float fraction of the window.
// Thread-safety: a calculator belongs to one read and is not shared.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>

#include "Velkorn/read_types.h"
#include "Velkorn/row_block.h"
#include "cust_error/error.h"
#include "tamv-convert/convert.h"

namespace korvald::velkorn::math_select {

// Aggregate bits (client codes).
inline constexpr int64_t MinA = 1;
inline constexpr int64_t MaxA = 2;
inline constexpr int64_t IntegralA = 4;
inline constexpr int64_t WorkTimeA = 8;

// A calculator's result: one value, or named values.
using CalcResult = std::variant<MathValue, MathMap>;

class Calc {
 public:
  virtual ~Calc() = default;
  // Keeps the window and the decoder of the series type: "invalid series type" without one.
  virtual cust_error::Status Init(const tamv_types::ConvertT& conv, int64_t type, int64_t min,
                                  int64_t max) = 0;
  virtual void Next(const RowT& row) = 0;
  // Rows that follow one another in time order, as Next of each in turn.
  virtual void NextRows(std::span<const RowT> rows) {
    for (const RowT& r : rows) Next(r);
  }
  virtual CalcResult Result() const = 0;
};

// The difference a - b of two times as a 64-bit float, exact before rounding.
inline double TimeDiff(int64_t a, int64_t b) {
  return static_cast<double>(static_cast<__int128>(a) - static_cast<__int128>(b));
}

}  // namespace korvald::velkorn::math_select
