/*
 * Implements the min/max, integral and working-time aggregates declared in calculators.h. Each
 * Init resets the window and takes the series decoder; rows then arrive through Next or NextRows
 * in time order, and Result reads the accumulated state. MinMaxCalc picks one path at Init: a
 * typed scan over raw 8-byte values for LINT, ULINT and LREAL, or per-row decoding for any other
 * type. IntegralCalc and WorkCalc decode every row and keep the previous time and value between
 * calls.
 */
#include "Velkorn/math_select/calculators.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/compare.h"
#include "tamv-convert/numeric_view.h"
#include "tamv-convert/type_codes.h"

namespace korvald::velkorn::math_select {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

namespace {

Status DecoderFor(const tamv_types::ConvertT& conv, int64_t type, tamv_types::Decoder& dec) {
  dec = conv.GetConverter(type);
  // Fails when the converter has no decoder for `type`.
  if (!dec) return Fail(Error::InvalidArgument("invalid series type"));
  return {};
}

MathValue Decode(const tamv_types::Decoder& dec, const RowT& row) {
  auto v = dec(row.Val);
  // A value that does not decode becomes a null MathValue.
  return v ? std::move(*v) : MathValue{};
}

}  // namespace

Status MinMaxCalc::Init(const tamv_types::ConvertT& conv, int64_t type, int64_t min, int64_t max) {
  min_ = min;
  max_ = max;
  order_ = conv.Order;
  if (auto st = DecoderFor(conv, type, dec_); !st) return st;
  // Starts from the opposite extreme, so the first in-window row replaces it: max starts at the
  // type's minimum. A type with no such value starts null.
  auto start = is_max_ ? tamv_types::GetMinFromType(type) : tamv_types::GetMaxFromType(type);
  value_ = start ? *start : MathValue{};
  kind_ = Kind::kDecoded;
  // kind_ leaves kDecoded only when typed_ is set and the start value holds the alternative that
  // matches the type.
  if (!typed_) return {};
  if (type == tamv_types::LINT && std::holds_alternative<int64_t>(value_)) {
    kind_ = Kind::kI64;
    i64_ = std::get<int64_t>(value_);
  } else if (type == tamv_types::ULINT && std::holds_alternative<uint64_t>(value_)) {
    kind_ = Kind::kU64;
    u64_ = std::get<uint64_t>(value_);
  } else if (type == tamv_types::LREAL && std::holds_alternative<double>(value_)) {
    kind_ = Kind::kF64;
    f64_ = std::get<double>(value_);
  }
  return {};
}

template <typename T>
void MinMaxCalc::Scan(std::span<const RowT> rows, T& cur) const {
  const bool big = order_ == tamv_types::ByteOrder::kBigEndian;
  T best = cur;
  for (const RowT& r : rows) {
    if (r.Time < min_ || r.Time > max_) continue;
    uint64_t w = util::GetU64(r.Val.data());
    // GetU64 reads big-endian; for any other order the bytes are taken as the host stores them.
    if (!big) std::memcpy(&w, r.Val.data(), sizeof w);  // the host's order
    const T v = std::bit_cast<T>(w);
    // Strict, as the typed comparison: a NaN never replaces the value, nor is it replaced.
    if (is_max_ ? v > best : v < best) best = v;
  }
  cur = best;
}

void MinMaxCalc::NextRows(std::span<const RowT> rows) {
  switch (kind_) {
    case Kind::kI64:
      return Scan(rows, i64_);
    case Kind::kU64:
      return Scan(rows, u64_);
    case Kind::kF64:
      return Scan(rows, f64_);
    case Kind::kDecoded:
      for (const RowT& r : rows) Next(r);
      return;
  }
}

void MinMaxCalc::Next(const RowT& row) {
  // A single row on a typed path goes through Scan, so the window check and comparison match
  // NextRows.
  if (kind_ != Kind::kDecoded) return NextRows(std::span<const RowT>(&row, 1));
  if (row.Time < min_ || row.Time > max_) return;
  MathValue v = Decode(dec_, row);
  if (is_max_ ? util::More(v, value_) : util::Less(v, value_)) value_ = std::move(v);
}

CalcResult MinMaxCalc::Result() const {
  switch (kind_) {
    case Kind::kI64:
      return MathValue(i64_);
    case Kind::kU64:
      return MathValue(u64_);
    case Kind::kF64:
      return MathValue(f64_);
    case Kind::kDecoded:
      break;
  }
  return value_;
}

Status IntegralCalc::Init(const tamv_types::ConvertT& conv, int64_t type, int64_t min,
                          int64_t max) {
  min_ = min;
  max_ = max;
  // Resets the sum and start point, so a second Init begins a new integral.
  s = 0;
  isInit = false;
  return DecoderFor(conv, type, dec_);
}

void IntegralCalc::Next(const RowT& row) {
  auto f = tamv_types::GetFloat(Decode(dec_, row));
  // A value with no float reading counts as 0.
  double v = f ? *f : 0;
  int64_t t = row.Time;
  // The first row, possibly before the window, only sets the start point.
  if (!isInit) {
    lastVal = v;
    startTime = lastTime = t;
    isInit = true;
    return;
  }
  if (startTime < min_) {
    // Interpolates the value at min. Example: (t 0, v 10), then (t 10, v 20), min 5: lastVal = 10
    // + 5·10/10 = 15, and the start moves to 5.
    lastVal = lastVal + TimeDiff(min_, startTime) * (v - lastVal) / TimeDiff(t, startTime);
    startTime = lastTime = min_;
  }
  if (t > max_) {
    // A row past max is replaced by the interpolated value at max, so the last trapezoid ends at
    // the edge.
    v = lastVal + TimeDiff(max_, lastTime) * (v - lastVal) / TimeDiff(t, lastTime);
    t = max_;
  }
  // Trapezoid area: mean of both values times the time between them.
  s = ((lastVal + v) * 0.5) * TimeDiff(t, lastTime) + s;
  lastVal = v;
  lastTime = t;
}

CalcResult IntegralCalc::Result() const {
  return MathMap{{"integral", s}, {"average", s / TimeDiff(lastTime, startTime)}};
}

Status WorkCalc::Init(const tamv_types::ConvertT& conv, int64_t type, int64_t min, int64_t max) {
  min_ = min;
  max_ = max;
  return DecoderFor(conv, type, dec_);
}

void WorkCalc::Next(const RowT& row) {
  auto got = tamv_types::GetBool(Decode(dec_, row));
  const bool b = got && *got;
  const int64_t t = row.Time;
  if (!isInit) {
    // The first row may lie before the window; counting starts no earlier than min.
    startTime = std::max(t, min_);
    state = b;
    isInit = true;
    return;
  }
  if (state) {
    // Time in the true state up to this row, capped at max, is added.
    const int64_t m = std::min(t, max_);
    // Saturating: a window wider than the time range cannot overflow the sum.
    const __int128 sum = static_cast<__int128>(wTime) + m - startTime;
    wTime = sum > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                      : static_cast<int64_t>(sum);
    startTime = m;
    state = b;
  } else if (b) {
    // A false-to-true change starts counting at this row's time.
    state = true;
    startTime = t;
  }
}

CalcResult WorkCalc::Result() const {
  return MathMap{{"work_time", wTime},
                 {"work_time_percent", static_cast<double>(wTime) / TimeDiff(max_, min_)}};
}

}  // namespace korvald::velkorn::math_select
