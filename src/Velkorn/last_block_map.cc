/*
 * Keeps each series' last block in a slot vector, found through an id table that holds the slot
 * and a raw pointer to the block. Store and Delete change the table under the exclusive lock and
 * give the map a new change stamp. Load, GetAll and the prefetches take the lock shared, while
 * LoadHeld and PeekHeld take none.
 */
#include "Velkorn/last_block_map.h"

#include <shared_mutex>

#include "Velkorn/prefetch.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

std::shared_ptr<RowBlockT> BlockT::Load(int64_t id) const {
  std::shared_lock lk(mx);
  const auto* e = m.Find(id);
  return e ? blockSlice[e->slot] : nullptr;
}

std::shared_ptr<RowBlockT> BlockT::LoadHeld(int64_t id) const {
  const auto* e = m.Find(id);
  return e ? blockSlice[e->slot] : nullptr;
}

RowBlockT* BlockT::PeekHeld(int64_t id) const {
  const auto* e = m.Find(id);
  return e ? e->object : nullptr;
}

void BlockT::PrefetchEntry(int64_t id) const {
  std::shared_lock lk(mx);
  if (const auto* e = m.Home(id)) PrefetchLine(e);
}

void BlockT::PrefetchObject(int64_t id) const {
  std::shared_lock lk(mx);
  if (const auto* e = m.Find(id); e && e->object) {
    // Owned, as the lookup's lock takes its first line.
    PrefetchLineForWrite(e->object);
    PrefetchLineForWrite(reinterpret_cast<const char*>(e->object) + 64);
  }
}

void BlockT::Store(int64_t id, std::shared_ptr<RowBlockT> block) {
  std::lock_guard lk(mx);
  // The stamp changes even when the same block is stored again for the id.
  stamp_.store(NextChangeStamp(), std::memory_order_release);
  RowBlockT* object = block.get();
  if (const auto* e = m.Find(id)) {
    const uint32_t slot = e->slot;
    blockSlice[slot] = std::move(block);
    // The id is set again so that the table's pointer follows the new block in the same slot.
    m.Set(id, slot, object);
    return;
  }
  size_t slot;
  if (!freeIndex.empty()) {
    slot = freeIndex.front();
    freeIndex.pop_front();
    blockSlice[slot] = std::move(block);
  } else {
    slot = blockSlice.size();
    blockSlice.push_back(std::move(block));
  }
  m.Set(id, static_cast<uint32_t>(slot), object);
}

std::vector<std::shared_ptr<RowBlockT>> BlockT::GetAll() const {
  std::shared_lock lk(mx);
  std::vector<std::shared_ptr<RowBlockT>> out;
  // Each id owns one distinct slot, and freed slots are reset, so the id count equals the non-null
  // slots.
  out.reserve(m.Size());
  for (const auto& b : blockSlice) {
    if (b) out.push_back(b);
  }
  return out;
}

cust_error::Status BlockT::Delete(int64_t id) {
  std::lock_guard lk(mx);
  const auto* e = m.Find(id);
  if (!e) return cust_error::Fail(cust_error::IncorrectSeriesNotFound);
  // An absent id leaves the stamp as it was.
  stamp_.store(NextChangeStamp(), std::memory_order_release);
  const uint32_t slot = e->slot;
  blockSlice[slot].reset();
  freeIndex.push_back(slot);
  m.Erase(id);
  return {};
}

}  // namespace korvald::velkorn
