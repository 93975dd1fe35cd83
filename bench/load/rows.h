// The rows every system in the comparison receives: S series of one row per second each, row i
// of series s at time kStartMs + i * 1000 ms with the value Value(s, i), a smooth function whose
// per-series maximum the client knows in advance. Series ids are 1..S.
//
// Thread-safety: pure functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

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

// The largest Value(series, i) over i in [0, rows).
inline double MaxValue(int64_t series, int64_t rows) {
  double best = -HUGE_VAL;
  for (int64_t i = 0; i < rows; ++i) best = std::fmax(best, Value(series, i));
  return best;
}

}  // namespace korvald::load
