/*
 * Stores int64 pairs in one flat vector, key at 2p and value at 2p+1, with a power-of-two pair
 * count so that masking replaces modulo. New sizes the table from the expected count and fill
 * factor. Get, Put and Del probe linearly from the pair Home computes; Del repairs probe runs with
 * ShiftKeys, and Put calls Rehash to double the table. Key 0 marks an empty pair, so its value is
 * kept in hasFreeKey_ and freeVal_.
 */
#include "intintmap/intintmap.h"

#include <cmath>

namespace korvald::intintmap {

namespace {
int64_t ArraySize(int64_t expected, double f) {
  // Expected 10 at 0.75 gives ceil(13.33) = 14, which doubles up from 2 to 16 pairs; the smallest
  // table has 2 pairs.
  auto s = static_cast<int64_t>(std::ceil(static_cast<double>(expected) / f));
  int64_t cap = 2;
  while (cap < s) cap <<= 1;
  return cap;
}
}  // namespace

cust_error::Result<Map> Map::New(int64_t size, double fillFactor) {
  if (!(fillFactor > 0 && fillFactor < 1)) {
    return cust_error::Fail(cust_error::Error::InvalidArgument("FillFactor must be in (0, 1)"));
  }
  if (size <= 0) {
    return cust_error::Fail(cust_error::Error::InvalidArgument("Size must be positive"));
  }
  Map m;
  int64_t cap = ArraySize(size, fillFactor);
  m.data_.assign(static_cast<size_t>(cap * 2), 0);
  m.fillFactor_ = fillFactor;
  // For 16 pairs at 0.75, the threshold is 12 keys.
  m.threshold_ = static_cast<int64_t>(std::floor(static_cast<double>(cap) * fillFactor));
  m.mask_ = cap - 1;
  m.mask2_ = cap * 2 - 1;
  return m;
}

int64_t Map::Home(int64_t key) const {
  uint64_t h = static_cast<uint64_t>(key) * static_cast<uint64_t>(INT_PHI);
  auto s = static_cast<int64_t>(h);
  s ^= (s >> 16);
  // The high bits are folded into the low ones before masking: key 1 gives 0x9E3779B9, xored with
  // 0x9E37 it is 0x9E37E78E, so its home is 14 in a 16-pair table.
  return s & mask_;
}

std::optional<int64_t> Map::Get(int64_t key) const {
  if (key == FREE_KEY) {
    if (hasFreeKey_) return freeVal_;
    return std::nullopt;
  }
  int64_t p = Home(key);
  for (;;) {
    int64_t k = data_[static_cast<size_t>(2 * p)];
    if (k == FREE_KEY) return std::nullopt;
    if (k == key) return data_[static_cast<size_t>(2 * p + 1)];
    p = (p + 1) & mask_;
  }
}

void Map::Put(int64_t key, int64_t value) {
  if (key == FREE_KEY) {
    if (!hasFreeKey_) ++size_;
    hasFreeKey_ = true;
    freeVal_ = value;
    return;
  }
  int64_t p = Home(key);
  for (;;) {
    int64_t& k = data_[static_cast<size_t>(2 * p)];
    if (k == FREE_KEY) {
      k = key;
      data_[static_cast<size_t>(2 * p + 1)] = value;
      // The new key is written first, so Rehash copies it along with the others and recounts size_
      // instead of it being incremented here.
      if (size_ >= threshold_) {
        Rehash();
      } else {
        ++size_;
      }
      return;
    }
    if (k == key) {
      data_[static_cast<size_t>(2 * p + 1)] = value;
      return;
    }
    p = (p + 1) & mask_;
  }
}

void Map::Del(int64_t key) {
  if (key == FREE_KEY) {
    if (hasFreeKey_) {
      hasFreeKey_ = false;
      --size_;
    }
    return;
  }
  int64_t p = Home(key);
  for (;;) {
    int64_t k = data_[static_cast<size_t>(2 * p)];
    if (k == FREE_KEY) return;
    if (k == key) {
      ShiftKeys(p);
      --size_;
      return;
    }
    p = (p + 1) & mask_;
  }
}

void Map::ShiftKeys(int64_t pos) {
  for (;;) {
    int64_t last = pos;
    pos = (last + 1) & mask_;
    int64_t k;
    for (;;) {
      k = data_[static_cast<size_t>(2 * pos)];
      if (k == FREE_KEY) {
        data_[static_cast<size_t>(2 * last)] = FREE_KEY;
        return;
      }
      int64_t slot = Home(k);
      // Move k into the hole unless its home lies cyclically in (last, pos].
      if (last <= pos ? (last >= slot || slot > pos) : (last >= slot && slot > pos)) break;
      pos = (pos + 1) & mask_;
    }
    // The found key and its value move back into the hole, and the outer loop repeats with the
    // pair it left as the new hole until a free pair ends the run.
    data_[static_cast<size_t>(2 * last)] = k;
    data_[static_cast<size_t>(2 * last + 1)] = data_[static_cast<size_t>(2 * pos + 1)];
  }
}

void Map::Rehash() {
  int64_t cap = (mask_ + 1) * 2;
  threshold_ = static_cast<int64_t>(std::floor(static_cast<double>(cap) * fillFactor_));
  mask_ = cap - 1;
  mask2_ = cap * 2 - 1;
  std::vector<int64_t> old = std::move(data_);
  data_.assign(static_cast<size_t>(cap * 2), 0);
  // The zero key lives outside the table, so the recount starts at 1 when it is held.
  size_ = hasFreeKey_ ? 1 : 0;
  for (size_t i = 0; i < old.size(); i += 2) {
    if (old[i] != FREE_KEY) Put(old[i], old[i + 1]);
  }
}

}  // namespace korvald::intintmap
