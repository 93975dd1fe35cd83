/*
 * Maps a series id to a slot in a vector of optional entries. Freed slots are queued and taken
 * again, oldest first, before the vector grows.
 */
#include "Velkorn/first_block_cache.h"

#include "cust_error/catalogue.h"

namespace korvald::velkorn {

FirstBlockCacheT::FirstBlockCacheT() : m(*intintmap::Map::New(1000, 0.6)) {}

void FirstBlockCacheT::Store(int64_t id, const FirstBlockInfoT& info) {
  std::lock_guard lk(mx);
  // An id already present keeps its slot, and only its entry is replaced.
  if (auto slot = m.Get(id)) {
    blockSlice[static_cast<size_t>(*slot)] = info;
    return;
  }
  int64_t slot;
  if (!freeIndex.empty()) {
    slot = freeIndex.front();
    freeIndex.pop_front();
    blockSlice[static_cast<size_t>(slot)] = info;
  } else {
    slot = static_cast<int64_t>(blockSlice.size());
    blockSlice.emplace_back(info);
  }
  m.Put(id, slot);
}

cust_error::Status FirstBlockCacheT::Delete(int64_t id) {
  std::lock_guard lk(mx);
  auto slot = m.Get(id);
  // An id never stored, or already deleted, fails with IncorrectSeriesNotFound and changes
  // nothing.
  if (!slot) return cust_error::Fail(cust_error::IncorrectSeriesNotFound);
  m.Del(id);
  blockSlice[static_cast<size_t>(*slot)].reset();
  freeIndex.push_back(*slot);
  return {};
}

std::optional<FirstBlockInfoT> FirstBlockCacheT::Load(int64_t id) const {
  std::lock_guard lk(mx);
  auto slot = m.Get(id);
  if (!slot) return std::nullopt;
  return blockSlice[static_cast<size_t>(*slot)];
}

}  // namespace korvald::velkorn
