// AppendSlotsT: what the batch append of one open base keeps per series between rows and between
// batches: the series' last block and block index as the block layer's maps held them, and the
// series' own retention type as the catalogue held it, each with the change stamp
// (change_stamp.h) under which it was taken. A slot is a hint, never the truth: the writer checks
// the stamps before it trusts a slot, and reads every field of the block and the index under
// their own locks. Holds nothing on disk.
//
// Lookup: open addressing over the series ids (power-of-two table, linear probing, at most half
// full); slots live in a vector and keep their place until Clear.
//
// Thread-safety: none of its own; the engine uses it only under the base write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Velkorn/block_index.h"
#include "Velkorn/row_block.h"

namespace korvald::velkorn {

// The fields a row reads come first and fill one cache line.
struct alignas(64) AppendSlotT {
  int64_t id = 0;
  uint64_t resolved = 0;  // the slots' generation in which last and index were taken
  uint64_t batch = 0;     // the batch whose hand-over list holds this series at `handed`
  size_t handed = 0;
  // Both null while the series has no last block or no index (the row takes the full path).
  std::shared_ptr<RowBlockT> last;
  std::shared_ptr<BlockIndexT> index;
  uint64_t loopStamp = 0;  // the catalogue stamp under which ownLoop was read; 0: never read
  int ownLoop = -1;        // the series' own looping type; -1: no catalogue record
};

// The hand-over list position of a series whose rows need no retention hand-over.
inline constexpr size_t kNotHanded = ~size_t{0};

class AppendSlotsT {
 public:
  // The slot of `id`, or null.
  AppendSlotT* Find(int64_t id) {
    if (table_.empty()) return nullptr;
    for (size_t h = Hash(id);; h = (h + 1) & mask_) {
      const uint32_t at = table_[h];
      if (at == 0) return nullptr;
      AppendSlotT& s = slots_[at - 1];
      if (s.id == id) return &s;
    }
  }
  // A new slot for `id`. REQUIRES: Find(id) is null.
  AppendSlotT& Add(int64_t id) {
    if ((slots_.size() + 1) * 2 > table_.size()) Grow();
    slots_.push_back(AppendSlotT{});
    slots_.back().id = id;
    Place(slots_.size() - 1);
    return slots_.back();
  }
  void Clear() {
    slots_.clear();
    table_.assign(table_.size(), 0);
  }
  size_t Size() const { return slots_.size(); }

  // Stamps of the block layer's maps under which the slots were taken.
  uint64_t lastStamp = 0;
  uint64_t indexStamp = 0;
  // Raised when a map changed in the middle of a batch: slots of an older generation are taken
  // again before use.
  uint64_t generation = 1;
  uint64_t batches = 0;  // batches begun, the current one included

 private:
  size_t Hash(int64_t id) const {
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Place(size_t k) {
    size_t h = Hash(slots_[k].id);
    while (table_[h] != 0) h = (h + 1) & mask_;
    table_[h] = static_cast<uint32_t>(k + 1);
  }
  void Grow() {
    size_t n = table_.empty() ? 64 : table_.size() * 2;
    table_.assign(n, 0);
    mask_ = n - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(n));
    for (size_t k = 0; k < slots_.size(); ++k) Place(k);
  }

  std::vector<AppendSlotT> slots_;
  std::vector<uint32_t> table_;  // slot number + 1; 0: empty
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace korvald::velkorn
