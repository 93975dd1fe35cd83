// Integers from the JSON numbers of a client's request, the one way every websocket command turns
// a number into an integer field.
//
// A JSON number arrives as a signed or an unsigned 64-bit integer or as a double. A field takes
// its integer part, truncated toward zero and computed exactly, and only when that lies within the
// field's range [lo, hi] (the signed 64-bit range unless the field narrows it). Nothing here
// saturates, wraps or casts out of range: a number beyond the range (1e300, 2^64, a NaN or an
// infinity the parser let through) is out of range, and the command answers with the field's own
// error. A value of another JSON type, or no value, is absent: the field's meaning for "not given".
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace korvald::web_client_api {

inline constexpr int64_t kIntMin = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kIntMax = std::numeric_limits<int64_t>::max();

// How a request value reads as an integer field.
class JsonIntT {
 public:
  static JsonIntT Absent() { return JsonIntT(kAbsent, 0); }
  static JsonIntT OutOfRange() { return JsonIntT(kOut, 0); }
  static JsonIntT In(int64_t v) { return JsonIntT(kIn, v); }

  // No JSON number at all.
  bool IsAbsent() const { return kind_ == kAbsent; }
  // A number whose integer part lies in the field's range.
  bool Fits() const { return kind_ == kIn; }
  // The integer when it fits; none when absent or out of range (a required field).
  std::optional<int64_t> Get() const {
    if (kind_ != kIn) return std::nullopt;
    return value_;
  }
  // The integer, or `absent` when there is no number; none when out of range (an optional
  // field).
  std::optional<int64_t> Or(int64_t absent) const {
    if (kind_ == kAbsent) return absent;
    return Get();
  }

 private:
  enum Kind { kAbsent, kOut, kIn };
  JsonIntT(Kind k, int64_t v) : kind_(k), value_(v) {}
  Kind kind_;
  int64_t value_;
};

// The integer part of each kind of JSON number, checked against [lo, hi].
JsonIntT WholeOf(int64_t v, int64_t lo, int64_t hi);
JsonIntT WholeOf(uint64_t v, int64_t lo, int64_t hi);
JsonIntT WholeOf(double v, int64_t lo, int64_t hi);

// `v` (none: absent) as an integer field of range [lo, hi]; for both JSON document types.
template <typename JsonT>
JsonIntT IntOf(const JsonT* v, int64_t lo = kIntMin, int64_t hi = kIntMax) {
  if (v == nullptr || !v->is_number()) return JsonIntT::Absent();
  if (v->is_number_unsigned()) return WholeOf(v->template get<uint64_t>(), lo, hi);
  if (v->is_number_integer()) return WholeOf(v->template get<int64_t>(), lo, hi);
  return WholeOf(v->template get<double>(), lo, hi);
}

// The member `key` of `obj` (absent when `obj` is no object or lacks it) as an integer field.
template <typename JsonT>
JsonIntT IntOf(const JsonT& obj, std::string_view key, int64_t lo = kIntMin, int64_t hi = kIntMax) {
  if (!obj.is_object()) return JsonIntT::Absent();
  auto it = obj.find(key);
  return it == obj.end() ? JsonIntT::Absent() : IntOf(&*it, lo, hi);
}

// t * scale + add, exactly; none when the result leaves the signed 64-bit range.
std::optional<int64_t> ScaledSum(int64_t t, int64_t scale, int64_t add);

}  // namespace korvald::web_client_api
