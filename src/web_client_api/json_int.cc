/*
 * Checks each kind of JSON number against a field's range [lo, hi]. Unsigned and double inputs are
 * narrowed to a signed 64-bit value only when that is exact, and then take the signed check.
 */
#include "web_client_api/json_int.h"

#include <cmath>

namespace korvald::web_client_api {

JsonIntT WholeOf(int64_t v, int64_t lo, int64_t hi) {
  return v < lo || v > hi ? JsonIntT::OutOfRange() : JsonIntT::In(v);
}

JsonIntT WholeOf(uint64_t v, int64_t lo, int64_t hi) {
  // A negative hi admits no unsigned value, and comparing before the cast keeps 2^63 and above
  // from wrapping negative.
  if (hi < 0 || v > static_cast<uint64_t>(hi)) return JsonIntT::OutOfRange();
  return WholeOf(static_cast<int64_t>(v), lo, hi);
}

JsonIntT WholeOf(double v, int64_t lo, int64_t hi) {
  const double t = std::trunc(v);
  // -2^63 and 2^63 are exact in a double; every double in [-2^63, 2^63) converts exactly. NaN
  // fails both comparisons.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return JsonIntT::OutOfRange();
  return WholeOf(static_cast<int64_t>(t), lo, hi);
}

std::optional<int64_t> ScaledSum(int64_t t, int64_t scale, int64_t add) {
  int64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(t, scale, &product)) return std::nullopt;
  if (__builtin_add_overflow(product, add, &sum)) return std::nullopt;
  return sum;
}

}  // namespace korvald::web_client_api
