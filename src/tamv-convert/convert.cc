/*
 * Converts between typed values and the stored byte form of a row's value, in one byte order.
 * Encoding reduces every boolean, integer and float to one 64-bit word through NumberWord and
 * writes it with PutOrdered; texts, byte runs, 8-byte arrays and complex numbers take their own
 * branches in ValToBinary. Decoding always starts in Word, which refuses runs under eight bytes
 * before reading anything; a per-kind function then narrows the word. GetConverter pairs one of
 * those functions with the converter's order, and the ByteTo* members call the same functions
 * directly. GetMaxFromType and GetMinFromType map the same type codes to the limits of those
 * kinds.
 */
#include "tamv-convert/convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "Velkorn/Util/big_endian.h"

namespace korvald::tamv_types {
namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;

// Fixed-width values in the converter's order, built on the big-endian helpers: a little-endian
// value is the big-endian one with its bytes reversed.
template <typename U>
void PutOrdered(ByteOrder order, uint8_t* dst, U v) {
  // PutBE writes the most significant byte first, so reversing the same bytes in place gives the
  // little-endian layout; for example the uint32 0x01020304 becomes 01 02 03 04, then 04 03 02 01.
  util::PutBE<U>(dst, v);
  if (order == ByteOrder::kLittleEndian) std::reverse(dst, dst + sizeof(U));
}

template <typename U>
U GetOrdered(ByteOrder order, const uint8_t* src) {
  // The source is const, so a little-endian run is reversed into a local copy and read as
  // big-endian from there.
  if (order == ByteOrder::kBigEndian) return util::GetBE<U>(src);
  uint8_t tmp[sizeof(U)];
  std::reverse_copy(src, src + sizeof(U), tmp);
  return util::GetBE<U>(tmp);
}

Error ShortRun(size_t got) {
  return Error::Corruption("value needs 8 bytes, got " + std::to_string(got));
}

// The stored 64-bit value, or the short-run error.
Result<uint64_t> Word(ByteOrder order, std::span<const uint8_t> b) {
  // The length is checked before any read, so a short run never reads past its end; a longer run
  // reads only its first eight bytes and ignores the rest.
  if (b.size() < kValSize) return Fail(ShortRun(b.size()));
  return GetOrdered<uint64_t>(order, b.data());
}

template <typename T>
Result<Value> Narrowed(ByteOrder order, std::span<const uint8_t> b) {
  auto w = Word(order, b);
  if (!w) return Fail(w.error());
  // For example, the word 0x00000000000001FF gives -1 as int8_t and 255 as uint8_t.
  return Value(static_cast<T>(*w));  // modular: the low-order bits
}

Result<Value> DecBool(ByteOrder o, std::span<const uint8_t> b) {
  auto w = Word(o, b);
  if (!w) return Fail(w.error());
  // Any nonzero bit counts as true, including the pattern 0x8000000000000000 of a negative zero.
  return Value(*w != 0);
}
Result<Value> DecFloat32(ByteOrder o, std::span<const uint8_t> b) {
  auto w = Word(o, b);
  if (!w) return Fail(w.error());
  // The word is read as a double pattern, since floats are widened to double on write (NumberWord,
  // Float32ToBinSlice), and then narrowed back to float.
  return Value(static_cast<float>(std::bit_cast<double>(*w)));
}
Result<Value> DecFloat64(ByteOrder o, std::span<const uint8_t> b) {
  auto w = Word(o, b);
  if (!w) return Fail(w.error());
  return Value(std::bit_cast<double>(*w));
}
Result<Value> DecChar(ByteOrder o, std::span<const uint8_t> b) {
  auto w = Word(o, b);
  if (!w) return Fail(w.error());
  // Only the low-order byte is kept, which in big-endian is the last of the eight stored bytes.
  return Value(std::string(1, static_cast<char>(*w & 0xFF)));
}
// Takes the whole run at any length, empty included, with no eight-byte minimum and no use of the
// byte order.
Result<Value> DecString(ByteOrder, std::span<const uint8_t> b) { return BytesToString(b); }

// Signed kinds are sign-extended, unsigned ones zero-extended.
template <typename T>
uint64_t Widened(T v) {
  if constexpr (std::is_signed_v<T>) {
    // For example, int8_t -1 becomes 0xFFFFFFFFFFFFFFFF, while uint8_t 255 becomes
    // 0x00000000000000FF.
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

// The 8-byte form of a number or boolean; false for every other kind.
bool NumberWord(const Value& v, uint64_t& out) {
  return std::visit(
      [&out](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // The bool branch comes before the integral one because bool also satisfies is_integral.
        if constexpr (std::is_same_v<T, bool>) {
          out = x ? 1 : 0;
          return true;
        } else if constexpr (std::is_same_v<T, float>) {
          // For example, 1.5f is widened to the double 1.5 and stored as 0x3FF8000000000000.
          out = std::bit_cast<uint64_t>(static_cast<double>(x));
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          out = std::bit_cast<uint64_t>(x);
          return true;
        } else if constexpr (std::is_integral_v<T>) {
          out = Widened(x);
          return true;
        } else {
          // Texts, byte runs, arrays, complex numbers and the missing kind land here; the callers
          // handle them on their own paths.
          return false;
        }
      },
      v);
}

}  // namespace

ConvertT NewConvert(ByteOrder order) { return ConvertT{order}; }

Result<ValBytes> ConvertT::ValToBinary(const Value& v) const {
  ValBytes out;
  uint64_t w = 0;
  if (NumberWord(v, w)) {
    // Numbers and booleans are written straight into the eight bytes of the inline storage.
    PutOrdered<uint64_t>(Order, out.SetInline(kValSize), w);
    return out;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    // The text's bytes are copied as they are, at any length and with no terminator.
    out.Assign({reinterpret_cast<const uint8_t*>(s->data()), s->size()});
  } else if (const auto* b = std::get_if<Bytes>(&v)) {
    out.Assign(*b);
  } else if (const auto* a = std::get_if<std::array<uint8_t, 8>>(&v)) {
    out.Assign(*a);
  } else if (const auto* c = std::get_if<std::complex<float>>(&v)) {
    // The real part's 32-bit pattern comes first and the imaginary part's follows, each in the
    // converter's order.
    uint8_t* p = out.SetInline(8);
    PutOrdered<uint32_t>(Order, p, std::bit_cast<uint32_t>(c->real()));
    PutOrdered<uint32_t>(Order, p + 4, std::bit_cast<uint32_t>(c->imag()));
  } else if (const auto* z = std::get_if<std::complex<double>>(&v)) {
    uint8_t* p = out.SetInline(16);
    PutOrdered<uint64_t>(Order, p, std::bit_cast<uint64_t>(z->real()));
    PutOrdered<uint64_t>(Order, p + 8, std::bit_cast<uint64_t>(z->imag()));
  } else {
    // Reached by any other kind, including a missing value.
    return Fail(Error::Plain("invalid type"));
  }
  return out;
}

// Writes into a fixed eight-byte target, never allocating. Numbers go through the same NumberWord
// path as ValToBinary; text and byte runs are cut or padded by BytesToBinaryAs.
cust_error::Status ConvertT::ValToBinaryAs(const Value& v,
                                           std::span<uint8_t, kValSize> target) const {
  uint64_t w = 0;
  if (NumberWord(v, w)) {
    PutOrdered<uint64_t>(Order, target.data(), w);
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    BytesToBinaryAs({reinterpret_cast<const uint8_t*>(s->data()), s->size()}, target);
    return {};
  }
  if (const auto* b = std::get_if<Bytes>(&v)) {
    BytesToBinaryAs(*b, target);
    return {};
  }
  return Fail(Error::Plain("unknown convert"));
}

void ConvertT::BytesToBinaryAs(std::span<const uint8_t> bytes,
                               std::span<uint8_t, kValSize> target) {
  // Zeroed first: the target may be a reused buffer that still holds an earlier value.
  std::memset(target.data(), 0, kValSize);
  // For example, "abc" gives 'a' 'b' 'c' followed by five zero bytes, while a ten-byte run keeps
  // only its first eight bytes.
  const size_t n = std::min(bytes.size(), kValSize);
  // The guard keeps an empty span, whose data pointer may be null, away from memcpy.
  if (n != 0) std::memcpy(target.data(), bytes.data(), n);
}

std::array<uint8_t, kValSize> ConvertT::Bool8ToBinSlice(bool v) const {
  std::array<uint8_t, kValSize> out;
  // Gives the same bytes as encoding a Value holding this bool.
  PutOrdered<uint64_t>(Order, out.data(), v ? 1 : 0);
  return out;
}

std::array<uint8_t, kValSize> ConvertT::Float64ToBinSlice(double v) const {
  std::array<uint8_t, kValSize> out;
  PutOrdered<uint64_t>(Order, out.data(), std::bit_cast<uint64_t>(v));
  return out;
}

std::array<uint8_t, kValSize> ConvertT::Float32ToBinSlice(float v) const {
  // Widened so that DecFloat32 reads it back as the same float.
  return Float64ToBinSlice(static_cast<double>(v));
}

std::array<uint8_t, kValSize> ConvertT::Int64ToBinSlice(int64_t v) const {
  std::array<uint8_t, kValSize> out;
  PutOrdered<uint64_t>(Order, out.data(), static_cast<uint64_t>(v));
  return out;
}

Result<int64_t> ConvertT::ByteSliceToInt64(std::span<const uint8_t> b) const {
  auto w = Word(Order, b);
  if (!w) return Fail(w.error());
  // The word is reinterpreted, not range-checked; for example, eight 0xFF bytes give -1 here and
  // 18446744073709551615 from ByteSliceToUInt64.
  return static_cast<int64_t>(*w);
}

Result<uint64_t> ConvertT::ByteSliceToUInt64(std::span<const uint8_t> b) const {
  return Word(Order, b);
}

// Each decoder carries the converter's order. USINT and BYTE share the unsigned 8-bit decoder, and
// STRING and WSTRING share the text decoder. An unknown code gets a default decoder, which tests
// false and must not be called.
Decoder ConvertT::GetConverter(int64_t code) const {
  switch (code) {
    case BOOL:
      return {Order, DecBool};
    case SINT:
      return {Order, Narrowed<int8_t>};
    case INT:
      return {Order, Narrowed<int16_t>};
    case DINT:
      return {Order, Narrowed<int32_t>};
    case LINT:
      return {Order, Narrowed<int64_t>};
    case USINT:
    case BYTE:
      return {Order, Narrowed<uint8_t>};
    case UINT:
      return {Order, Narrowed<uint16_t>};
    case UDINT:
      return {Order, Narrowed<uint32_t>};
    case ULINT:
      return {Order, Narrowed<uint64_t>};
    case REAL:
      return {Order, DecFloat32};
    case LREAL:
      return {Order, DecFloat64};
    case STRING:
    case WSTRING:
      return {Order, DecString};
    case CHAR:
      return {Order, DecChar};
    default:
      return {};
  }
}

Result<Value> ConvertT::ByteToBool(std::span<const uint8_t> b) const { return DecBool(Order, b); }
Result<Value> ConvertT::ByteToInt8(std::span<const uint8_t> b) const {
  return Narrowed<int8_t>(Order, b);
}
Result<Value> ConvertT::ByteToInt16(std::span<const uint8_t> b) const {
  return Narrowed<int16_t>(Order, b);
}
Result<Value> ConvertT::ByteToInt32(std::span<const uint8_t> b) const {
  return Narrowed<int32_t>(Order, b);
}
Result<Value> ConvertT::ByteToInt64(std::span<const uint8_t> b) const {
  return Narrowed<int64_t>(Order, b);
}
Result<Value> ConvertT::ByteToUInt8(std::span<const uint8_t> b) const {
  return Narrowed<uint8_t>(Order, b);
}
Result<Value> ConvertT::ByteToUInt16(std::span<const uint8_t> b) const {
  return Narrowed<uint16_t>(Order, b);
}
Result<Value> ConvertT::ByteToUInt32(std::span<const uint8_t> b) const {
  return Narrowed<uint32_t>(Order, b);
}
Result<Value> ConvertT::ByteToUInt64(std::span<const uint8_t> b) const {
  return Narrowed<uint64_t>(Order, b);
}
Result<Value> ConvertT::ByteToFloat32(std::span<const uint8_t> b) const {
  return DecFloat32(Order, b);
}
Result<Value> ConvertT::ByteToFloat64(std::span<const uint8_t> b) const {
  return DecFloat64(Order, b);
}
Result<Value> ConvertT::ByteToChar(std::span<const uint8_t> b) const { return DecChar(Order, b); }
Result<Value> ConvertT::ByteToByte(std::span<const uint8_t> b) const {
  return Narrowed<uint8_t>(Order, b);
}

Result<Value> BytesToString(std::span<const uint8_t> b) {
  // The whole run is copied, zero bytes included; ByteToString below stops at the first zero.
  return Value(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}

Result<Value> BytesToWString(std::span<const uint8_t> b) { return BytesToString(b); }

std::string ByteToString(std::span<const uint8_t> b) {
  // With no zero byte, find returns end and the whole run is kept.
  const auto end = std::find(b.begin(), b.end(), uint8_t{0});
  return std::string(b.begin(), end);
}

namespace {

template <typename T>
std::optional<Value> Limit(bool largest) {
  if constexpr (std::is_floating_point_v<T>) {
    // For floats, the smallest value is the negated max, because numeric_limits::min is the
    // smallest positive normal number; for float that gives about plus and minus 3.4e38.
    return Value(largest ? std::numeric_limits<T>::max() : -std::numeric_limits<T>::max());
  } else {
    return Value(largest ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min());
  }
}

std::optional<Value> LimitOf(int64_t code, bool largest) {
  switch (code) {
    // BOOL limits are the booleans themselves. CHAR shares the 0 to 255 range of USINT even though
    // its decoder yields text, and STRING, WSTRING and unknown codes get none.
    case BOOL:
      return Value(largest);
    case SINT:
      return Limit<int8_t>(largest);
    case INT:
      return Limit<int16_t>(largest);
    case DINT:
      return Limit<int32_t>(largest);
    case LINT:
      return Limit<int64_t>(largest);
    case USINT:
    case CHAR:
    case BYTE:
      return Limit<uint8_t>(largest);
    case UINT:
      return Limit<uint16_t>(largest);
    case UDINT:
      return Limit<uint32_t>(largest);
    case ULINT:
      return Limit<uint64_t>(largest);
    case REAL:
      return Limit<float>(largest);
    case LREAL:
      return Limit<double>(largest);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Value> GetMaxFromType(int64_t code) { return LimitOf(code, true); }
std::optional<Value> GetMinFromType(int64_t code) { return LimitOf(code, false); }

}  // namespace korvald::tamv_types
