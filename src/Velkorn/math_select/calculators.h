// The four calculators behind Calc: Min and Max (strict comparisons, rows outside the window
// ignored, start values the type's extremes), Integral (trapezoids, the window's edges reached by
// linear interpolation towards the rows just outside it; average = integral / covered time) and
// Work (time spent in the true state; the time after the last true row counts only up to the row
// that ends it). See calc.h for the result kinds.
// Thread-safety: as calc.h.
#pragma once

#include "Velkorn/math_select/calc.h"

namespace korvald::velkorn::math_select {

// For the 64-bit numeric types (LINT, ULINT, LREAL) the comparison works on the stored bytes
// read as that type, with the same results as decoding each row and comparing typed values;
// `typed` false keeps every type on the decoding path.
class MinMaxCalc : public Calc {
 public:
  explicit MinMaxCalc(bool is_max, bool typed = true) : is_max_(is_max), typed_(typed) {}
  cust_error::Status Init(const tamv_types::ConvertT& conv, int64_t type, int64_t min,
                          int64_t max) override;
  void Next(const RowT& row) override;
  void NextRows(std::span<const RowT> rows) override;
  CalcResult Result() const override;

 private:
  enum class Kind : uint8_t { kDecoded, kI64, kU64, kF64 };
  template <typename T>
  void Scan(std::span<const RowT> rows, T& cur) const;

  const bool is_max_;
  const bool typed_;
  tamv_types::Decoder dec_;
  tamv_types::ByteOrder order_ = tamv_types::ByteOrder::kBigEndian;
  int64_t min_ = 0, max_ = 0;
  Kind kind_ = Kind::kDecoded;
  MathValue value_;  // the result of the decoding path
  int64_t i64_ = 0;  // the result of the typed paths
  uint64_t u64_ = 0;
  double f64_ = 0;
};

class IntegralCalc : public Calc {
 public:
  cust_error::Status Init(const tamv_types::ConvertT& conv, int64_t type, int64_t min,
                          int64_t max) override;
  void Next(const RowT& row) override;
  CalcResult Result() const override;

 private:
  tamv_types::Decoder dec_;
  int64_t min_ = 0, max_ = 0;
  int64_t startTime = 0;
  double lastVal = 0;
  int64_t lastTime = 0;
  double s = 0;
  bool isInit = false;
};

class WorkCalc : public Calc {
 public:
  cust_error::Status Init(const tamv_types::ConvertT& conv, int64_t type, int64_t min,
                          int64_t max) override;
  void Next(const RowT& row) override;
  CalcResult Result() const override;

 private:
  tamv_types::Decoder dec_;
  int64_t min_ = 0, max_ = 0;
  int64_t startTime = 0;
  bool state = false;
  int64_t wTime = 0;
  bool isInit = false;
};

}  // namespace korvald::velkorn::math_select
