// ConvertT: conversion between typed values and the 8-byte stored form of a row's value (the
// `Val` bytes of a row) for one byte order, and the decoders of each type code.
//
// The 8-byte form, in the converter's byte order (every base uses big-endian; the info block of
// its data file records that order):
//   signed integers      sign-extended to 64 bits     bool     1 or 0
//   unsigned integers    zero-extended to 64 bits     float    widened, 64-bit IEEE 754 pattern
//   double               its 64-bit pattern
// Decoders read the 64-bit value and narrow it to the kind of the type code (low-order bits
// kept). A CHAR and a BYTE are the low-order byte (the last byte in big-endian), so that a typed
// write reads back as written.
//
// Every decoder and fixed-width reader takes the run it reads and fails with a corruption error
// when the run is shorter than the value, never reading past it. Encoders and decoders of the
// 8-byte kinds allocate nothing.
//
// Thread-safety: ConvertT is immutable; any number of threads may share one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cust_error/error.h"
#include "tamv-convert/type_codes.h"
#include "tamv-convert/value.h"

namespace korvald::tamv_types {

// The byte order of the 8-byte form; the values are those of a base record's setting.
enum class ByteOrder : uint8_t { kBigEndian = 0, kLittleEndian = 1 };

// The size of the stored form of every non-blob value.
inline constexpr size_t kValSize = 8;

// One decoder: maps a stored byte run to a typed value. A default-made decoder is "none".
class Decoder {
 public:
  using Fn = cust_error::Result<Value> (*)(ByteOrder, std::span<const uint8_t>);

  Decoder() = default;
  Decoder(ByteOrder order, Fn fn) : order_(order), fn_(fn) {}

  explicit operator bool() const { return fn_ != nullptr; }
  // REQUIRES: *this is not none.
  cust_error::Result<Value> operator()(std::span<const uint8_t> bytes) const {
    return fn_(order_, bytes);
  }

 private:
  ByteOrder order_ = ByteOrder::kBigEndian;
  Fn fn_ = nullptr;
};

struct ConvertT {
  ByteOrder Order = ByteOrder::kBigEndian;

  // The stored form of a number or boolean (8 bytes), a text's bytes, a byte run unchanged, an
  // 8-byte array copied, a complex number's two parts (4 + 4 or 8 + 8 bytes). Any other kind:
  // the error "invalid type".
  cust_error::Result<ValBytes> ValToBinary(const Value& v) const;

  // The 8-byte form into `target`. A text or byte run fills the target from the front, up to 8
  // bytes, the rest zero; numbers and booleans fill all 8 bytes. Arrays, complex numbers and
  // missing values fail with "unknown convert".
  cust_error::Status ValToBinaryAs(const Value& v, std::span<uint8_t, kValSize> target) const;
  // ValToBinaryAs of a byte run held elsewhere, without making a Value of it.
  static void BytesToBinaryAs(std::span<const uint8_t> bytes, std::span<uint8_t, kValSize> target);

  std::array<uint8_t, kValSize> Bool8ToBinSlice(bool v) const;
  std::array<uint8_t, kValSize> Float64ToBinSlice(double v) const;
  std::array<uint8_t, kValSize> Float32ToBinSlice(float v) const;  // widened to 64 bits
  std::array<uint8_t, kValSize> Int64ToBinSlice(int64_t v) const;

  // The first eight bytes as a 64-bit number.
  cust_error::Result<int64_t> ByteSliceToInt64(std::span<const uint8_t> b) const;
  cust_error::Result<uint64_t> ByteSliceToUInt64(std::span<const uint8_t> b) const;

  // The decoder of a type code: codes 0 to 10, 19, 20, 21 and 23; none for every other code.
  Decoder GetConverter(int64_t code) const;

  cust_error::Result<Value> ByteToBool(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToInt8(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToInt16(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToInt32(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToInt64(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToUInt8(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToUInt16(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToUInt32(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToUInt64(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToFloat32(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToFloat64(std::span<const uint8_t> b) const;
  // A one-character text: the low-order byte.
  cust_error::Result<Value> ByteToChar(std::span<const uint8_t> b) const;
  cust_error::Result<Value> ByteToByte(std::span<const uint8_t> b) const;
};

ConvertT NewConvert(ByteOrder order);

// The bytes as text (STRING and WSTRING series; no conversion from 16-bit units).
cust_error::Result<Value> BytesToString(std::span<const uint8_t> b);
cust_error::Result<Value> BytesToWString(std::span<const uint8_t> b);
// The bytes up to the first zero byte as text (fixed-width text fields).
std::string ByteToString(std::span<const uint8_t> b);

// The largest and smallest value of a type, of the decoder's numeric kind (CHAR: unsigned 8-bit),
// or none for the codes without a numeric decoder.
std::optional<Value> GetMaxFromType(int64_t code);
std::optional<Value> GetMinFromType(int64_t code);

}  // namespace korvald::tamv_types
