// intintmap: a hash map from signed 64-bit keys to signed 64-bit values with open addressing and
// linear probing, keys and values interleaved in one flat array (no per-entry allocation).
//
// Hash: h = key x 0x9E3779B9 (wrapping), h ^= h >> 16 (arithmetic); home pair = h & mask. Key 0
// marks an empty pair, so key 0 itself is kept beside the table. The table doubles when the key
// count reaches threshold = floor(capacity x fillFactor). Deletion shifts later keys back so that
// no tombstones are needed.
// Thread-safety: none; callers lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cust_error/error.h"

namespace korvald::intintmap {

inline constexpr int64_t FREE_KEY = 0;
inline constexpr int64_t INT_PHI = 0x9E3779B9;

class Map {
 public:
  // Fails with "FillFactor must be in (0, 1)" or "Size must be positive".
  static cust_error::Result<Map> New(int64_t size, double fillFactor);

  std::optional<int64_t> Get(int64_t key) const;
  void Put(int64_t key, int64_t value);
  void Del(int64_t key);
  int64_t Size() const { return size_; }
  int64_t Capacity() const { return mask_ + 1; }

 private:
  Map() = default;
  int64_t Home(int64_t key) const;
  void Rehash();
  void ShiftKeys(int64_t pos);

  std::vector<int64_t> data_;
  double fillFactor_ = 0;
  int64_t threshold_ = 0;
  int64_t size_ = 0;
  int64_t mask_ = 0;
  int64_t mask2_ = 0;
  bool hasFreeKey_ = false;
  int64_t freeVal_ = 0;
};

}  // namespace korvald::intintmap
