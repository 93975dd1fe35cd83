// RowBlockT: one block of the data file in memory (header fields, and the body once loaded), and
// RowT, one stored row. The byte layout is in block_format.h and docs/storage-format.md.
//
// Thread-safety: every field of a RowBlockT that other threads may see (a series' last block, a
// block held by the block cache) is read and changed under its `mx`. A block made by a caller and
// not yet shared needs no lock. Objects are shared by std::shared_ptr, so a block that leaves the
// cache or the last-block map stays valid for whoever still holds it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Velkorn/block_format.h"
#include "Velkorn/series_arena.h"

namespace korvald::velkorn {

struct RowT {
  int64_t Time = 0;
  std::array<uint8_t, 8> Val{};
  std::array<uint8_t, 4> Q{};
  bool operator==(const RowT&) const = default;
};

// The rows of a block: a series' last block takes them from its base's arena (series_arena.h),
// every other block (and every copy) from the general heap.
using RowsT = std::vector<RowT, SeriesAllocT<RowT>>;

// Fields in the order an append reads them, aligned to a cache line: a plain append touches the
// first two lines alone (the lock, position, row count and flags; the bounds, the time of the
// last append and the rows).
struct alignas(64) RowBlockT {
  mutable std::mutex mx;
  int64_t BlockOffset = kNoBlock;
  int64_t Offset = 0;
  uint8_t Delete = 0;
  uint8_t Class = SimpleClass;
  bool IsFull = false;      // the body is in memory
  bool NeedUpdate = false;  // changed and not yet written
  // A last block whose position is taken but which the file does not hold yet: nothing links to
  // it on disk but its predecessor, and it is written whole before any part of it is.
  bool Unwritten = false;
  int64_t Min = kEmptyMin;
  int64_t Max = kEmptyMax;
  int64_t LastUpdate = 0;  // Unix seconds of the last append
  // Simple body: at least Offset entries once loaded. A last block's array takes slots as it
  // fills (ReserveForRow): one made for a new series has room for its first rows from the start,
  // one loaded at open holds exactly its stored rows; either takes room for Size rows when it
  // needs more, and a renewed block keeps it. A block read through the cache has Size entries.
  RowsT Rows;
  int64_t Size = 0;
  int64_t DirtySince = 0;  // Unix seconds of the oldest append not yet written (while NeedUpdate)
  int64_t NextBlock = kNoBlock;
  int64_t PreviewBlock = kNoBlock;
  int64_t Id = 0;
  std::vector<uint8_t> Blob;  // blob body: this block's chunk

  RowBlockT() = default;
  // A block whose rows take memory from `rows`.
  explicit RowBlockT(SeriesAllocT<RowT> rows) : Rows(std::move(rows)) {}
  // Copies every field but the lock (a snapshot; the caller holds other.mx if it is shared); the
  // copy's rows are on the general heap.
  RowBlockT(const RowBlockT& other);
  RowBlockT& operator=(const RowBlockT& other);

  // A new empty block of a series: no position, no neighbours, Rows of `rows` entries for a
  // simple series, IsFull set.
  static std::shared_ptr<RowBlockT> NewEmpty(int64_t id, uint8_t cls, int64_t rows);
  // The same for a series' last block, the block and its rows from `arena` when given: Rows
  // empty, with the room of a new series' first rows when `room` (ReserveForRow grows it as the
  // block fills).
  static std::shared_ptr<RowBlockT> NewLast(int64_t id, uint8_t cls, int64_t rows,
                                            const std::shared_ptr<SeriesArenaT>& arena = nullptr,
                                            bool room = false);

  // The room a new series' last block starts with: the rows of a slow tag's first hours, small
  // beside a full block.
  static constexpr size_t kFirstRoom = 32;
  // Makes sure Rows has room for slot Offset: kFirstRoom rows, then Size. REQUIRES: a simple
  // block with Offset < Size.
  void ReserveForRow() {
    const size_t want = static_cast<size_t>(Offset) + 1;
    if (Rows.capacity() >= want) return;
    const size_t cap = std::min(want <= kFirstRoom ? kFirstRoom : static_cast<size_t>(Size),
                                static_cast<size_t>(Size));
    Rows.reserve(std::max(cap, want));
  }
  // Makes sure slot Offset exists (ReserveForRow, then one more entry when needed).
  void RoomForRow() {
    const size_t want = static_cast<size_t>(Offset) + 1;
    if (Rows.size() >= want) return;
    ReserveForRow();
    Rows.resize(want);
  }

  BlockHeader Header() const;
  void SetHeader(const BlockHeader& h);
  // Turns the block into an empty block (Min/Max empty, Offset 0) keeping Id, Class and Rows.
  void MakeEmpty();

  // Puts one row in time order into a loaded block with a free slot; 1 when a row of the same
  // time was overwritten, 0 when a row was added. REQUIRES: Offset < Size, Rows loaded.
  int InsertVal(int64_t time, std::span<const uint8_t, 8> val, std::span<const uint8_t, 4> q);

  // The header into bytes 0..49 of dst (at least 50 bytes).
  void blockInfoToCache(std::span<uint8_t> dst) const;
  // The body from byte 50 of a BlockSize buffer: every slot of Rows, or the Blob bytes.
  void blockDataToCache(std::span<uint8_t> dst) const;
  // Decodes `count` rows from `src` (count x 20 bytes) into Rows (resized to at least `rows`);
  // rows beyond the end of `src` or of Rows are not decoded.
  void DecodeRows(std::span<const uint8_t> src, int64_t count, int64_t rows);
};

}  // namespace korvald::velkorn
