// SlotMapT<T>: series id -> one shared object of the series, kept in slots (a vector of shared
// pointers) found through a flat id table (id_table.h); emptied slots are reused oldest first.
// The last-block map (last_block_map.h) and the index map (map_index_block.h) are such maps.
// Holds nothing on disk.
//
// Thread-safety: every operation runs under the map's lock (shared by lookups and GetAll, whole by
// changes), but LoadHeld and PeekHeld, which rely on the base write lock instead: the owners
// change their maps only under that lock held whole (blocks.h). Once the owner names that lock
// (GuardWith), the debug builds check both rules at every change and every unlocked lookup. GetAll
// hands out a snapshot, so walkers never iterate the live map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Velkorn/Util/debug_check.h"
#include "Velkorn/base_lock.h"
#include "Velkorn/id_table.h"
#include "Velkorn/prefetch.h"
#include "cust_error/catalogue.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

template <typename T>
class SlotMapT {
 public:
  // The base write lock that every change holds whole and every unlocked lookup holds; null
  // (the default) checks nothing, as while the owner loads the map before the base is shared.
  void GuardWith(const BaseLockT* baseLock) { guard_ = baseLock; }

  std::shared_ptr<T> Load(int64_t id) const {
    std::shared_lock lk(mx_);
    return Find(id);
  }
  // Load without the map's lock, for a holder of the base write lock (shared or whole). PeekHeld
  // gives the object itself, alive as long as that hold lasts.
  std::shared_ptr<T> LoadHeld(int64_t id) const {
    KORVALD_DCHECK(!guard_ || guard_->HeldHere(),
                   "a lookup without the map's lock holds the base write lock");
    return Find(id);
  }
  T* PeekHeld(int64_t id) const {
    KORVALD_DCHECK(!guard_ || guard_->HeldHere(),
                   "a lookup without the map's lock holds the base write lock");
    const auto* e = m_.Find(id);
    return e ? e->object : nullptr;
  }
  // Prefetches for a lookup of `id` soon: the table entry it reads, then (a little later, once
  // that is in) the object's first two lines, owned, as the lookup's lock takes its first line.
  // A hint never waits: with a writer holding or awaiting the lock, there is none this time.
  void PrefetchEntry(int64_t id) const {
    std::shared_lock lk(mx_, std::try_to_lock);
    if (!lk) return;
    if (const auto* e = m_.Home(id)) PrefetchLine(e);
  }
  void PrefetchObject(int64_t id) const {
    std::shared_lock lk(mx_, std::try_to_lock);
    if (!lk) return;
    PrefetchObjectHeld(id);
  }
  // The same two for a holder of the base write lock (shared or whole), without the map's lock.
  void PrefetchEntryHeld(int64_t id) const {
    if (const auto* e = m_.Home(id)) PrefetchLine(e);
  }
  void PrefetchObjectHeld(int64_t id) const {
    if (const auto* e = m_.Find(id); e && e->object) {
      PrefetchLineForWrite(e->object);
      PrefetchLineForWrite(reinterpret_cast<const char*>(e->object) + 64);
    }
  }

  void Store(int64_t id, std::shared_ptr<T> object) {
    CheckChange();
    std::lock_guard lk(mx_);
    StoreLocked(id, std::move(object));
  }
  // Stores the objects `make(i)` gives for i in [0, n), as {id, object} pairs, under one hold of
  // the lock, with room taken for them first.
  template <typename Make>
  void StoreAll(size_t n, Make make) {
    CheckChange();
    std::lock_guard lk(mx_);
    m_.Reserve(n);
    slots_.reserve(slots_.size() + n);
    for (size_t i = 0; i < n; ++i) {
      auto [id, object] = make(i);
      StoreLocked(id, std::move(object));
    }
  }

  std::vector<std::shared_ptr<T>> GetAll() const {
    std::shared_lock lk(mx_);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(m_.Size());
    for (const auto& s : slots_) {
      if (s) out.push_back(s);
    }
    return out;
  }

  // Drops the entry of `id` (IncorrectSeriesNotFound when there is none); `onDrop` runs on its
  // object under the map's lock first.
  template <typename OnDrop>
  cust_error::Status Delete(int64_t id, OnDrop onDrop) {
    CheckChange();
    std::lock_guard lk(mx_);
    const auto* e = m_.Find(id);
    if (!e) return cust_error::Fail(cust_error::IncorrectSeriesNotFound);
    const uint32_t slot = e->slot;
    if (slots_[slot]) onDrop(*slots_[slot]);
    slots_[slot].reset();
    free_.push_back(slot);
    m_.Erase(id);
    return {};
  }
  cust_error::Status Delete(int64_t id) {
    return Delete(id, [](T&) {});
  }

  // Drops every entry.
  void Clear() {
    CheckChange();
    std::lock_guard lk(mx_);
    m_.Clear();
    slots_.clear();
    free_.clear();
  }

  size_t Size() const {
    std::shared_lock lk(mx_);
    return m_.Size();
  }

 private:
  std::shared_ptr<T> Find(int64_t id) const {
    const auto* e = m_.Find(id);
    return e ? slots_[e->slot] : nullptr;
  }
  void CheckChange() const {
    KORVALD_DCHECK(!guard_ || guard_->HeldWholeHere(),
                   "the map changes only under the base write lock held whole");
  }
  void StoreLocked(int64_t id, std::shared_ptr<T> object) {
    T* raw = object.get();
    if (const auto* e = m_.Find(id)) {
      const uint32_t slot = e->slot;
      slots_[slot] = std::move(object);
      m_.Set(id, slot, raw);
      return;
    }
    size_t slot;
    if (!free_.empty()) {
      slot = free_.front();
      free_.pop_front();
      slots_[slot] = std::move(object);
    } else {
      slot = slots_.size();
      slots_.push_back(std::move(object));
    }
    m_.Set(id, static_cast<uint32_t>(slot), raw);
  }

  const BaseLockT* guard_ = nullptr;       // set before the base is shared
  mutable BaseLockT mx_;                   // shared by lookups, whole by changes
  IdTableT<T> m_;                          // guarded by mx_
  std::vector<std::shared_ptr<T>> slots_;  // guarded by mx_
  std::deque<size_t> free_;                // guarded by mx_
};

}  // namespace korvald::velkorn
