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
// Thread-safety: the map's operations as slot_map.h says (only holders of the base write lock
// held whole store and delete; the index objects are shared, see block_index.h). Open, Save and
// Close run when no writer is active.
#pragma once

#include <memory>
#include <string>

#include "Velkorn/block_index.h"
#include "Velkorn/slot_map.h"
#include "base_fs/file.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

class MapIndexBlockT : public SlotMapT<BlockIndexT> {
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
  void Reset() { Clear(); }
  // Drops the index of `id`, which stops being linked to its series.
  cust_error::Status Delete(int64_t id);

 private:
  base_fs::Env* const env_;
  std::string path_;  // prefix + ".bmi"; set by Open
  const std::shared_ptr<SeriesArenaT> arena_;
};

}  // namespace korvald::velkorn
