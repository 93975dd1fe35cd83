// The rows every system in the comparison receives: S series of one row per second each, row i
// of series s at time kStartMs + i * 1000 ms with the value Value(s, i), a smooth function whose
// per-series maximum the client knows in advance. Series ids are 1..S.
//
// Thread-safety: pure functions; an Expected is immutable once built.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace korvald::load {

// 2024-01-01 00:00:00 UTC in milliseconds: rows lie in the past, as archived process data does.
inline constexpr int64_t kStartMs = 1704067200000;
inline constexpr int64_t kStepMs = 1000;

inline int64_t RowTimeMs(int64_t i) { return kStartMs + i * kStepMs; }

// A slow sine with a period of one hour, shifted per series, riding on the series number.
inline double Value(int64_t series, int64_t i) {
  double phase = 2.0 * std::numbers::pi * static_cast<double>(i + 37 * series) / 3600.0;
  return static_cast<double>(series) + 50.0 * std::sin(phase);
}

// Every row's value and every series' maximum, worked out once before a timed phase so that a
// phase checks each answer with a comparison.
class Expected {
 public:
  Expected(int64_t series, int64_t rows)
      : rows_(rows),
        values_(static_cast<size_t>(series * rows)),
        max_(static_cast<size_t>(series)) {
    for (int64_t s = 1; s <= series; ++s) {
      double best = -HUGE_VAL;
      for (int64_t i = 0; i < rows; ++i) {
        double v = load::Value(s, i);
        values_[static_cast<size_t>((s - 1) * rows + i)] = v;
        best = std::fmax(best, v);
      }
      max_[static_cast<size_t>(s - 1)] = best;
    }
  }
  int64_t rows() const { return rows_; }
  // REQUIRES: 1 <= series <= the series count, 0 <= i < rows().
  double Value(int64_t series, int64_t i) const {
    return values_[static_cast<size_t>((series - 1) * rows_ + i)];
  }
  double Max(int64_t series) const { return max_[static_cast<size_t>(series - 1)]; }

 private:
  int64_t rows_;
  std::vector<double> values_;
  std::vector<double> max_;
};

}  // namespace korvald::load
