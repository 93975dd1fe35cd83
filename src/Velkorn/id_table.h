// IdTableT<T>: the engine's lookup by series id on its hot paths, in one flat table (open
// addressing, linear probing, at most half full, deletion by moving the following entries back: no
// tombstones): id -> a number (the place of the series' entry in its owner's storage) and, where
// the owner keeps one, a plain pointer to the series' object. The last-block map and the index map
// (slot_map.h), a batch run's hand-overs (batch_append.cc) and the series catalogue (map_series.h)
// find their series through it; the retention's first-block cache (first_block_cache.h), looked at
// once per hand-over, keeps a map of its own.
// A lookup reads one entry of the table where a node-based map reads a bucket, a node and the
// slot: on many series each of those is a miss of the processor's caches. An owner that keeps no
// pointer uses IdTableT<void>, whose entries are 16 bytes instead of 24: the batch append looks a
// series up per row, and at 100 000 series the smaller table is the difference between a lookup
// that stays in the processor's caches and one that does not (measured: ingest about 20% slower
// with the larger entries).
//
// The pointer is the owner's to keep right: the map that owns the objects (in its slots) sets it
// whenever a slot takes another object. Holds nothing on disk.
//
// Thread-safety: none of its own; its map's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace korvald::velkorn {

namespace id_table_detail {
// The object field of a table that keeps none (IdTableT<void>): it takes no room in an entry.
struct NoObject {
  NoObject() = default;
  NoObject(const void*) {}                    // NOLINT: stands in for a pointer
  operator void*() const { return nullptr; }  // NOLINT
};
}  // namespace id_table_detail

template <typename T>
class IdTableT {
  using ObjectField = std::conditional_t<std::is_void_v<T>, id_table_detail::NoObject, T*>;

 public:
  struct Entry {
    int64_t id = 0;
    [[no_unique_address]] ObjectField object{};
    uint32_t slot = 0;
    bool used = false;
  };
  static_assert(!std::is_void_v<T> || sizeof(Entry) == 16,
                "an entry without a pointer stays small");

  // The entry of `id`, or null.
  const Entry* Find(int64_t id) const {
    if (table_.empty()) return nullptr;
    for (size_t h = Hash(id);; h = (h + 1) & mask_) {
      const Entry& e = table_[h];
      if (!e.used) return nullptr;
      if (e.id == id) return &e;
    }
  }
  // Where a lookup of `id` starts reading (null for an empty table): for a prefetch.
  const Entry* Home(int64_t id) const { return table_.empty() ? nullptr : &table_[Hash(id)]; }
  // Sets the slot and object of `id`, adding it when absent.
  void Set(int64_t id, uint32_t slot, T* object) {
    if ((size_ + 1) * 2 > table_.size()) Grow();
    for (size_t h = Hash(id);; h = (h + 1) & mask_) {
      Entry& e = table_[h];
      if (e.used && e.id != id) continue;
      if (!e.used) ++size_;
      e = Entry{id, object, slot, true};
      return;
    }
  }
  // Removes `id`; false when absent.
  bool Erase(int64_t id) {
    if (table_.empty()) return false;
    size_t h = Hash(id);
    for (;; h = (h + 1) & mask_) {
      if (!table_[h].used) return false;
      if (table_[h].id == id) break;
    }
    // Moves back every entry of the run after the hole that may not stay behind it.
    for (size_t next = (h + 1) & mask_; table_[next].used; next = (next + 1) & mask_) {
      const size_t home = Hash(table_[next].id);
      // `next` may fill the hole when its home lies cyclically outside (hole, next].
      const bool stays = h <= next ? (h < home && home <= next) : (h < home || home <= next);
      if (stays) continue;
      table_[h] = table_[next];
      h = next;
    }
    table_[h] = Entry{};
    --size_;
    return true;
  }
  void Clear() {
    table_.clear();
    mask_ = 0;
    shift_ = 64;
    size_ = 0;
  }
  // Drops every entry and keeps the room, for a table that fills up again to about its size.
  void ClearKeepingRoom() {
    table_.assign(table_.size(), Entry{});
    size_ = 0;
  }
  void Reserve(size_t n) {
    if (n * 2 > table_.size()) Rebuild(Capacity(n));
  }
  size_t Size() const { return size_; }
  // Calls fn(entry) for every entry, in no particular order.
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const Entry& e : table_) {
      if (e.used) fn(e);
    }
  }

 private:
  static size_t Capacity(size_t n) {
    size_t c = 64;
    while (c < n * 2) c *= 2;
    return c;
  }
  size_t Hash(int64_t id) const {
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Grow() { Rebuild(table_.empty() ? 64 : table_.size() * 2); }
  void Rebuild(size_t capacity) {
    std::vector<Entry> old;
    old.swap(table_);
    table_.assign(capacity, Entry{});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    size_ = 0;
    for (const Entry& e : old) {
      if (e.used) Set(e.id, e.slot, e.object);
    }
  }

  std::vector<Entry> table_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
};

}  // namespace korvald::velkorn
