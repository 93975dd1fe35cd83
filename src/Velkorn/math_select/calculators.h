// The four calculators behind Calc: Min and Max (strict comparisons, rows outside the window
// ignored, start values the type's extremes), Integral (trapezoids, the window's edges reached by
// linear interpolation towards the rows just outside it; average = integral / covered time) and
// Work (time spent in the true state; the time after the last true row counts only up to the row
// that ends it). See calc.h for the result kinds.
// Thread-safety: as calc.h.
#pragma once

#include "Velkorn/math_select/calc.h"

namespace korvald::velkorn::math_select {

class MinMaxCalc : public Calc {
 public:
  explicit MinMaxCalc(bool is_max) : is_max_(is_max) {}
  cust_error::Status Init(const tamv_types::ConvertT& conv, int64_t type, int64_t min,
                          int64_t max) override;
  void Next(const RowT& row) override;
  CalcResult Result() const override { return value_; }

 private:
  const bool is_max_;
  tamv_types::Decoder dec_;
  int64_t min_ = 0, max_ = 0;
  MathValue value_;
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
