// Float-to-integer conversions with a defined result for every input. The plain cast is undefined
// in C++ for NaN, the infinities and numbers beyond the target's range; here such inputs give the
// "integer indefinite" 0x8000000000000000 that the x86-64 truncating conversion produces, and
// every other input is truncated toward zero.
//
// Thread-safety: pure functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvald::tamv_types {

inline constexpr int64_t kIntIndefinite = std::numeric_limits<int64_t>::min();

// Truncation toward zero to signed 64 bits.
inline int64_t TruncToInt64(double d) {
  // 2^63 is exact in a double; every double in [-2^63, 2^63) truncates into range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return kIntIndefinite;
  return static_cast<int64_t>(d);
}

// Truncation toward zero to unsigned 64 bits: values from 2^63 below 2^64 through the unsigned
// range, values below 2^63 as signed (so negatives wrap around), all else indefinite.
inline uint64_t TruncToUInt64(double d) {
  if (d >= 9223372036854775808.0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
  return static_cast<uint64_t>(TruncToInt64(d));
}

}  // namespace korvald::tamv_types
