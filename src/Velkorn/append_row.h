// The in-memory steps of an append into a series' live last block, shared by the three roads that
// store one (Add's AddInBlock, the batch path and TryAdd): whether the block takes the row as it
// is, the row itself, and the upkeep of the block's and the index's fields after it.
//
// Thread-safety: each step states the lock it needs; the callers hold the base write lock.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "Velkorn/block_index.h"
#include "Velkorn/row_block.h"

namespace korvald::velkorn {

// The wall clock in whole seconds, for a block's LastUpdate and DirtySince.
inline int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether a row of `time` goes at the end of last block `b` with no placement, load or write:
// placed, loaded, with room, and later than its newest row. REQUIRES: b.mx held.
inline bool TakesAppend(const RowBlockT& b, int64_t time) {
  return b.BlockOffset != kNoBlock && b.IsFull && b.Offset < b.Size &&
         (b.Offset == 0 || time > b.Max);
}

// Puts the row after the block's newest. REQUIRES: b.mx held; the block has room.
inline void PutLastRow(RowBlockT& b, int64_t time, const std::array<uint8_t, 8>& val,
                       const uint8_t* q) {
  const size_t at = static_cast<size_t>(b.Offset);
  if (b.Rows.size() > at) {
    RowT& r = b.Rows[at];
    r.Time = time;
    r.Val = val;
    std::copy_n(q, 4, r.Q.begin());
  } else {
    // The new entry is made with its fields, not zeroed first.
    b.ReserveForRow();
    b.Rows.push_back(RowT{time, val, {q[0], q[1], q[2], q[3]}});
  }
  ++b.Offset;
}

// The block's fields after a row of `time` went in. REQUIRES: b.mx held.
inline void NoteRowInBlock(RowBlockT& b, int64_t time, int64_t now) {
  if (!b.NeedUpdate) b.DirtySince = now;
  b.NeedUpdate = true;
  b.LastUpdate = now;
  b.Min = std::min(b.Min, time);
  b.Max = std::max(b.Max, time);
}

// The index's fields after a row of `time` went into the last block at `blockOffset`; `added` is
// false when it replaced a row of the same time. REQUIRES: idx.mx held.
inline void NoteRowInIndex(BlockIndexT& idx, int64_t time, int64_t blockOffset, bool added) {
  if (added) ++idx.RowCount;
  idx.Min = std::min(idx.Min, time);
  idx.Max = std::max(idx.Max, time);
  if (!idx.subIndex.empty()) {
    auto& s = idx.subIndex.back();
    s.Min = std::min(s.Min, time);
    s.Max = std::max(s.Max, time);
    s.E = blockOffset;
  }
}

}  // namespace korvald::velkorn
