// CacheT: a fixed-size LRU cache over an index-linked array (the store's folder-listing and
// document caches, 1000 slots each).
//
// Layout: `Items` holds Size slots; an entry is linked to its newer neighbour (`up`, toward
// `start`, the most recently used) and its older neighbour (`down`, toward `end`, the least
// recently used); -1 ends a chain. `MapItems` maps each key of the chain to its slot; freed slots
// wait on `deleteIndex` and are reused first. Invariants: one chain from start over down links to
// end and back over up links; MapItems holds exactly the chain's keys; a slot is in the chain, on
// deleteIndex, or never used; while deleteIndex is empty the used slots are 0 .. count-1. Slots are
// preallocated, so the cache neither grows nor shrinks.
//
// Thread-safety: every operation takes the cache's own mutex; values are handed out by copy, so
// store immutable shared values (shared_ptr<const X>) to share them cheaply.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Plenvar/zelt/status.h"

namespace korvald::zelt {

template <typename V>
class CacheT {
 public:
  explicit CacheT(int64_t size) : Size(size), Items(static_cast<size_t>(size)) {}
  CacheT(const CacheT&) = delete;
  CacheT& operator=(const CacheT&) = delete;

  // The value under `key`, which becomes the most recently used entry.
  std::optional<V> Get(const std::string& key) {
    std::lock_guard<std::mutex> l(mtx_);
    auto it = MapItems.find(key);
    if (it == MapItems.end()) return std::nullopt;
    up(it->second);
    return Items[static_cast<size_t>(it->second)].item;
  }

  // Stores `item` under `key` as the most recently used entry, evicting the least recently used
  // one when all slots are taken. Always succeeds.
  bool Put(const std::string& key, V item) {
    std::lock_guard<std::mutex> l(mtx_);
    if (Size <= 0) return true;
    auto it = MapItems.find(key);
    if (it != MapItems.end()) {
      Items[static_cast<size_t>(it->second)].item = std::move(item);
      up(it->second);
      return true;
    }
    if (static_cast<int64_t>(MapItems.size()) < Size) {
      int64_t slot;
      if (!deleteIndex.empty()) {
        slot = deleteIndex.back();
        deleteIndex.pop_back();
      } else {
        slot = static_cast<int64_t>(MapItems.size());
      }
      CacheItemT& e = Items[static_cast<size_t>(slot)];
      e = CacheItemT{start, -1, key, std::move(item)};
      if (start != -1) Items[static_cast<size_t>(start)].up = slot;
      if (end == -1) end = slot;
      start = slot;
      MapItems.emplace(key, slot);
      return true;
    }
    // Full: the least recently used entry gives its slot, keeping its links, then moves up.
    int64_t slot = end;
    CacheItemT& e = Items[static_cast<size_t>(slot)];
    MapItems.erase(e.key);
    e.key = key;
    e.item = std::move(item);
    MapItems.emplace(key, slot);
    up(slot);
    return true;
  }

  // Drops `key`; reports whether it was present.
  bool Remove(const std::string& key) {
    std::lock_guard<std::mutex> l(mtx_);
    auto it = MapItems.find(key);
    if (it == MapItems.end()) return false;
    int64_t slot = it->second;
    CacheItemT& e = Items[static_cast<size_t>(slot)];
    if (e.up != -1) {
      Items[static_cast<size_t>(e.up)].down = e.down;
    } else {
      start = e.down;
    }
    if (e.down != -1) {
      Items[static_cast<size_t>(e.down)].up = e.up;
    } else {
      end = e.up;
    }
    e = CacheItemT{};
    deleteIndex.push_back(slot);
    MapItems.erase(it);
    return true;
  }

  // Drops every key for which pred(key) is true.
  template <typename Pred>
  void RemoveIf(Pred pred) {
    std::vector<std::string> keys;
    {
      std::lock_guard<std::mutex> l(mtx_);
      for (const auto& [k, slot] : MapItems) {
        if (pred(k)) keys.push_back(k);
      }
    }
    for (const auto& k : keys) Remove(k);
  }

  // Test-only views of the chain.
  int64_t TEST_Start() {
    std::lock_guard<std::mutex> l(mtx_);
    return start;
  }
  int64_t TEST_End() {
    std::lock_guard<std::mutex> l(mtx_);
    return end;
  }
  std::optional<int64_t> TEST_SlotOf(const std::string& key) {
    std::lock_guard<std::mutex> l(mtx_);
    auto it = MapItems.find(key);
    if (it == MapItems.end()) return std::nullopt;
    return it->second;
  }
  // The keys from most to least recently used, walking down links; checks the up links on the
  // way and returns "broken chain" when the two directions disagree or MapItems differs.
  Result<std::vector<std::string>> TEST_Chain() {
    std::lock_guard<std::mutex> l(mtx_);
    std::vector<std::string> keys;
    int64_t prev = -1;
    for (int64_t s = start; s != -1; s = Items[static_cast<size_t>(s)].down) {
      const CacheItemT& e = Items[static_cast<size_t>(s)];
      auto it = MapItems.find(e.key);
      if (e.up != prev || it == MapItems.end() || it->second != s ||
          keys.size() > MapItems.size()) {
        return Fail(Error::Corruption("broken chain"));
      }
      keys.push_back(e.key);
      prev = s;
    }
    if (prev != end || keys.size() != MapItems.size()) {
      return Fail(Error::Corruption("broken chain"));
    }
    return keys;
  }
  // Moves slot `index` to the front; "invalid index" outside the array.
  Status TEST_Up(int64_t index) {
    std::lock_guard<std::mutex> l(mtx_);
    if (index < 0 || index >= Size) {
      return Fail(Error::InvalidArgument("invalid index"));
    }
    up(index);
    return {};
  }

 private:
  struct CacheItemT {
    int64_t down = -1;
    int64_t up = -1;
    std::string key;
    V item{};
  };

  // REQUIRES: mtx_ held; index is a slot of the chain.
  void up(int64_t index) {
    CacheItemT& e = Items[static_cast<size_t>(index)];
    if (e.up == -1) return;
    Items[static_cast<size_t>(e.up)].down = e.down;
    if (e.down != -1) Items[static_cast<size_t>(e.down)].up = e.up;
    if (end == index) end = e.up;
    e.up = -1;
    e.down = start;
    Items[static_cast<size_t>(start)].up = index;
    start = index;
  }

  // Immutable after construction.
  const int64_t Size;

  std::mutex mtx_;
  // Guarded by mtx_.
  std::vector<CacheItemT> Items;
  std::unordered_map<std::string, int64_t> MapItems;
  std::vector<int64_t> deleteIndex;
  int64_t start = -1;
  int64_t end = -1;
};

}  // namespace korvald::zelt
