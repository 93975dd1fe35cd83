// Bit operations on signed 64-bit words (base status bits). Bit 0 is the least significant; a
// position of 64 or more names no bit: GetBit is false there and SetBit/ClearBit change nothing.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

namespace korvald::util {

inline constexpr uint64_t BitMask(unsigned pos) { return pos < 64 ? uint64_t{1} << pos : 0; }

inline constexpr bool GetBit(int64_t n, unsigned pos) {
  return (static_cast<uint64_t>(n) & BitMask(pos)) != 0;
}
inline constexpr int64_t SetBit(int64_t n, unsigned pos) {
  return static_cast<int64_t>(static_cast<uint64_t>(n) | BitMask(pos));
}
inline constexpr int64_t ClearBit(int64_t n, unsigned pos) {
  return static_cast<int64_t>(static_cast<uint64_t>(n) & ~BitMask(pos));
}

}  // namespace korvald::util
