// MapIndexBlockT: the block indexes of one open base, and its ".bmi" file (docs/storage-format.md).
//
// ".bmi" (base file prefix + ".bmi"), big-endian:
//   off  width  content
//   0    8      version, 2 (another version is read in the same layout and rewritten as 2)
//   8    ...    one record per series, back to back, in no particular order (block_index.h)
// A new base keeps an empty ".bmi" until its first close. Reading stops at a tail shorter than a
// length field. A length with its top bit set, a length beyond the end of the file, or a
// sub-index count that does not fit its record is BaseIndexCorrupted (10015).
// Save writes the whole file as prefix + ".bmi.tmp", syncs it and renames it over ".bmi", so a
// failed save leaves the previous file whole. The file is written only at close (and by repair),
// so between clean closes it shows the state of the last one.
//
// Which indexes it holds: one per series that has placed a block, from the block layer's AddBlock
// (or the load at open) until Delete drops it with its series. Emptied slots are reused oldest
// first, so slots follow series ids after a load.
// Thread-safety: Store, Load, GetAll, Delete run under `mx` (LoadHeld relies on the base write
// lock instead, under which alone Store and Delete are called); GetAll hands out a snapshot of the
// set of indexes (the index objects are shared, see block_index.h). Open, Save and Close run when
// no writer is active. Stamp() changes (change_stamp.h) whenever the set of index objects does.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Velkorn/base_lock.h"
#include "Velkorn/block_index.h"
#include "Velkorn/change_stamp.h"
#include "Velkorn/id_table.h"
#include "base_fs/file.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

class MapIndexBlockT {
 public:
  static constexpr uint64_t version = 2;

  // The indexes Open loads are cut from `arena` when given (series_arena.h).
  explicit MapIndexBlockT(base_fs::Env* env = nullptr,
                          std::shared_ptr<SeriesArenaT> arena = nullptr)
      : env_(env ? env : base_fs::Env::Default()), arena_(std::move(arena)) {}

  cust_error::Status Open(const std::string& prefix);
  cust_error::Status Save();
  // Saves, then drops the indexes; the save's error is returned.
  cust_error::Status Close();
  // Drops the indexes without saving (a failed open).
  void Reset();
  void Store(int64_t id, std::shared_ptr<BlockIndexT> index);
  std::shared_ptr<BlockIndexT> Load(int64_t id) const;
  // Load without the map's lock, for a holder of the base write lock (shared or whole): the map
  // changes only under that lock held whole (blocks.h). PeekHeld gives the index itself, alive as
  // long as that hold lasts.
  std::shared_ptr<BlockIndexT> LoadHeld(int64_t id) const;
  BlockIndexT* PeekHeld(int64_t id) const;
  // Prefetches for a lookup of `id` soon: the table entry it reads, then (a little later, once
  // that is in) the index's first lines.
  void PrefetchEntry(int64_t id) const;
  void PrefetchObject(int64_t id) const;
  std::vector<std::shared_ptr<BlockIndexT>> GetAll() const;
  cust_error::Status Delete(int64_t id);
  size_t Size() const;
  uint64_t Stamp() const { return stamp_.load(std::memory_order_acquire); }

 private:
  void Touch() { stamp_.store(NextChangeStamp(), std::memory_order_release); }
  void StoreLocked(int64_t id, std::shared_ptr<BlockIndexT> index);

  base_fs::Env* const env_;
  std::string path_;  // prefix + ".bmi"; set by Open
  const std::shared_ptr<SeriesArenaT> arena_;
  mutable BaseLockT mx;  // shared by lookups, whole by changes
  std::atomic<uint64_t> stamp_{NextChangeStamp()};
  IdTableT<BlockIndexT> m;                               // guarded by mx
  std::vector<std::shared_ptr<BlockIndexT>> blockSlice;  // guarded by mx
  std::deque<size_t> freeIndex;                          // guarded by mx
};

}  // namespace korvald::velkorn
