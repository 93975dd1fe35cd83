// BlockT: the last-block map of one open base, series id -> the series' newest block in memory
// (the block that receives appends). Each series has at most one entry; emptied slots are reused
// oldest first. Holds nothing on disk.
// Thread-safety: every operation runs under `mx` (shared by Load and GetAll; LoadHeld relies on
// the base write lock instead, under which alone Store and Delete are called); GetAll hands out a
// snapshot, so walkers never iterate the live map. The blocks themselves are guarded by their own
// mx (row_block.h). Stamp() changes (change_stamp.h) whenever an entry is stored or deleted.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Velkorn/base_lock.h"
#include "Velkorn/change_stamp.h"
#include "Velkorn/id_table.h"
#include "Velkorn/row_block.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

class BlockT {
 public:
  std::shared_ptr<RowBlockT> Load(int64_t id) const;
  // Load without the map's lock, for a holder of the base write lock (shared or whole): the map
  // changes only under that lock held whole (blocks.h). PeekHeld gives the block itself, alive as
  // long as that hold lasts.
  std::shared_ptr<RowBlockT> LoadHeld(int64_t id) const;
  RowBlockT* PeekHeld(int64_t id) const;
  // Prefetches for a lookup of `id` soon: the table entry it reads, then (a little later, once
  // that is in) the block's first lines.
  void PrefetchEntry(int64_t id) const;
  void PrefetchObject(int64_t id) const;
  void Store(int64_t id, std::shared_ptr<RowBlockT> block);
  std::vector<std::shared_ptr<RowBlockT>> GetAll() const;
  cust_error::Status Delete(int64_t id);
  uint64_t Stamp() const { return stamp_.load(std::memory_order_acquire); }

 private:
  mutable BaseLockT mx;  // shared by lookups, whole by changes
  std::atomic<uint64_t> stamp_{NextChangeStamp()};
  IdTableT<RowBlockT> m;                               // guarded by mx
  std::vector<std::shared_ptr<RowBlockT>> blockSlice;  // guarded by mx
  std::deque<size_t> freeIndex;                        // guarded by mx
};

}  // namespace korvald::velkorn
