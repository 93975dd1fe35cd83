// Big-endian fixed-width coding: the one place the server turns integers into bytes and back.
// Everything the server writes in its own binary formats is big-endian (field streams, base
// files, indexes, backup files, the heartbeat, the TCP protocol).
//
// REQUIRES: for every Put/Get, the pointer addresses at least sizeof(T) bytes. Callers that read
// outside input check the bytes left first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvald::util {

namespace detail {
// Reverses the byte order of an unsigned value (one instruction on the usual targets).
template <typename U>
inline U ByteSwap(U u) {
  if constexpr (sizeof(U) == 1) {
    return u;
  } else if constexpr (sizeof(U) == 2) {
    return static_cast<U>(__builtin_bswap16(static_cast<uint16_t>(u)));
  } else if constexpr (sizeof(U) == 4) {
    return static_cast<U>(__builtin_bswap32(static_cast<uint32_t>(u)));
  } else {
    static_assert(sizeof(U) == 8);
    return static_cast<U>(__builtin_bswap64(static_cast<uint64_t>(u)));
  }
}
}  // namespace detail

template <typename T>
inline void PutBE(uint8_t* dst, T v) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  if constexpr (std::endian::native == std::endian::little) u = detail::ByteSwap(u);
  std::memcpy(dst, &u, sizeof(U));
}

template <typename T>
inline T GetBE(const uint8_t* src) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u;
  std::memcpy(&u, src, sizeof(U));
  if constexpr (std::endian::native == std::endian::little) u = detail::ByteSwap(u);
  return static_cast<T>(u);
}

inline void PutU16(uint8_t* d, uint16_t v) { PutBE<uint16_t>(d, v); }
inline void PutU32(uint8_t* d, uint32_t v) { PutBE<uint32_t>(d, v); }
inline void PutU64(uint8_t* d, uint64_t v) { PutBE<uint64_t>(d, v); }
inline void PutI16(uint8_t* d, int16_t v) { PutBE<int16_t>(d, v); }
inline void PutI32(uint8_t* d, int32_t v) { PutBE<int32_t>(d, v); }
inline void PutI64(uint8_t* d, int64_t v) { PutBE<int64_t>(d, v); }
inline uint16_t GetU16(const uint8_t* s) { return GetBE<uint16_t>(s); }
inline uint32_t GetU32(const uint8_t* s) { return GetBE<uint32_t>(s); }
inline uint64_t GetU64(const uint8_t* s) { return GetBE<uint64_t>(s); }
inline int16_t GetI16(const uint8_t* s) { return GetBE<int16_t>(s); }
inline int32_t GetI32(const uint8_t* s) { return GetBE<int32_t>(s); }
inline int64_t GetI64(const uint8_t* s) { return GetBE<int64_t>(s); }

inline void PutF64(uint8_t* d, double v) { PutU64(d, std::bit_cast<uint64_t>(v)); }
inline double GetF64(const uint8_t* s) { return std::bit_cast<double>(GetU64(s)); }
inline void PutF32(uint8_t* d, float v) { PutU32(d, std::bit_cast<uint32_t>(v)); }
inline float GetF32(const uint8_t* s) { return std::bit_cast<float>(GetU32(s)); }

}  // namespace korvald::util
