// The status bits of a base record (`Status` of BaseT) and of base status events. Bit numbers;
// the value of bit n is 1 << n. Sent to clients and stored with the base record: never renumber.
//   BASE_CONNECTED       0  (1)  the base is open
//   BASE_HAS_CONNECTION  1  (2)  only in events: the addressed session holds a connection
//   BASE_CORRUPTED       2  (4)  the base is broken and needs a repair
//   BASE_BUSY            3  (8)  a repair runs
// Thread-safety: constants and pure functions.
#pragma once

#include <cstdint>

namespace korvald::velkorn {

inline constexpr int64_t BASE_CONNECTED = 0;
inline constexpr int64_t BASE_HAS_CONNECTION = 1;
inline constexpr int64_t BASE_CORRUPTED = 2;
inline constexpr int64_t BASE_BUSY = 3;

inline constexpr bool HasStatus(int64_t status, int64_t bit) { return (status >> bit) & 1; }
inline constexpr int64_t SetStatus(int64_t status, int64_t bit) {
  return status | (int64_t{1} << bit);
}
inline constexpr int64_t ClearStatus(int64_t status, int64_t bit) {
  return status & ~(int64_t{1} << bit);
}

}  // namespace korvald::velkorn
