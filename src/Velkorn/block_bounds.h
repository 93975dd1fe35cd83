// BlockBoundsT: per data block of a simple series, kept in memory only, what the aggregate read
// needs to take the block's minimum and maximum without reading the block: its series, the time
// span of its rows (header Min and Max), the block after it in the chain, whether a block lies
// before it, and the stored bytes of the rows that a minimum and a maximum over the block's rows
// alone end on (started from the type's start values, strict comparisons, as the Min and Max
// calculators compare).
//
// Why one row stands for the block: a strict running maximum started from any value c that is
// not a NaN (the start value, or a row that beat it) ends, over a run of rows, on the first row
// of the run's greatest value M when M > c, and on c otherwise; NaNs never win nor stop a win.
// The block's own bound row is that first row of M whenever M beats the start value, and c is
// never below the start value, so feeding that one row ends where feeding every row ends (the
// same row, so the same bit pattern of -0.0 or 0.0); without a bound row no row beats c either.
// Likewise for the minimum.
//
// Validity: an entry describes the block at its offset as it is stored now. Every change of a
// stored block (its rows, header, links or Delete byte, a block placed at its offset) drops the
// entry at that offset before the base write lock is released: the block layer drops where a
// block is marked changed, written, linked, freed, placed or recycled. Entries are put only under
// the base write lock and never for a series' live last block: by the aggregate read (holding it
// shared) for blocks it read that have a next block (a live last block has none), and by a
// renewal (BlocksT::Renew) for the full block it has just written, under the lock held whole or,
// in the batch path's shared runs, shared. Why a reader holding the lock shared never sees an
// entry older than its block: under the shared hold the only changes of blocks are appends into
// live last blocks, which have no entry, and renewals. A renewal writes the full block (which no
// longer changes once renewed: anything else that changes a stored block takes the lock whole,
// and drops its entry), drops the entry at the position the new last block takes (a freed block
// or the file's end, which no chain reached within this hold), and only then puts the written
// block's entry, from the very rows it wrote; the new last block is live. An aggregate read that
// took its series' last block before a renewal beside it reads that block (now stored) from its
// rows rather than its new entry, and the new last block has none. Holds nothing on disk.
// StressTest.AggregatesBesideSharedRenewalsSeeNoStaleBounds runs both sides at once (under
// ThreadSanitizer too, scripts/tsan.sh).
//
// Size: at most `capacity` entries (64 bytes each, plus about 32 bytes of index); when full, the
// entries are replaced in turn. Clear (at the base's open and close) empties it.
// Thread-safety: internally synchronised. Its lock comes last in the block layer's lock order:
// callers may hold the base write lock and a series' last block's mx, never another inner lock
// or a cached block's mx, and nothing is locked under it (Follow's `use` included).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "Velkorn/row_block.h"
#include "intintmap/intintmap.h"
#include "tamv-convert/convert.h"

namespace korvald::velkorn {

// The series types whose bounds are kept: those the Min and Max calculators compare on the
// stored bytes (LINT, ULINT, LREAL).
enum class BoundKind : uint8_t { kNone = 0, kI64 = 1, kU64 = 2, kF64 = 3 };
BoundKind BoundKindOf(int64_t type);

// Positions of the bound rows in a run of rows (-1: no row beats the start value).
struct BoundRows {
  int64_t lo = -1;
  int64_t hi = -1;
};
// The rows a Min and a Max over `rows` alone end on; every row counts whatever its time.
BoundRows FindBoundRows(int64_t type, tamv_types::ByteOrder order, std::span<const RowT> rows);

struct BlockBoundsE {
  int64_t offset = kNoBlock;
  int64_t id = 0;
  int64_t next = kNoBlock;  // NextBlock
  int64_t min = 0;          // the block's Min and Max times
  int64_t max = 0;
  std::array<uint8_t, 8> lo{};  // stored value of the minimum's row (when hasLo)
  std::array<uint8_t, 8> hi{};  // stored value of the maximum's row (when hasHi)
  BoundKind kind = BoundKind::kNone;
  tamv_types::ByteOrder order = tamv_types::ByteOrder::kBigEndian;
  bool hasLo = false;
  bool hasHi = false;
  bool first = false;  // no block before it (PreviewBlock none)
};

// The entry of a written simple block of series `id` of type `type`, from its header fields and
// rows; none for a type without bounds or a block without rows.
std::optional<BlockBoundsE> MakeBounds(int64_t type, tamv_types::ByteOrder order, int64_t offset,
                                       int64_t id, int64_t next, int64_t prev, int64_t min,
                                       int64_t max, std::span<const RowT> rows);

class BlockBoundsT {
 public:
  static constexpr int64_t kDefaultCapacity = int64_t{1} << 18;  // 52 M rows at 200 a block

  explicit BlockBoundsT(int64_t capacity = kDefaultCapacity);
  BlockBoundsT(const BlockBoundsT&) = delete;
  BlockBoundsT& operator=(const BlockBoundsT&) = delete;

  void Put(const BlockBoundsE& e);
  void Drop(int64_t offset);
  void Clear();
  std::optional<BlockBoundsE> Find(int64_t offset) const;

  // Walks a chain from `offset` under one hold of the lock: while an entry exists for the offset
  // and use(entry) returns true, moves on to the entry's next block. The result is the offset the
  // walk stopped at (kNoBlock after the chain's end). `use` must not call into this object.
  template <typename Use>
  int64_t Follow(int64_t offset, Use&& use) const {
    if (count_.load(std::memory_order_relaxed) == 0) return offset;
    std::shared_lock lk(mu_);
    while (offset != kNoBlock) {
      const BlockBoundsE* e = FindLocked(offset);
      if (!e || !use(*e)) break;
      offset = e->next;
    }
    return offset;
  }

  int64_t TEST_Size() const;

 private:
  const BlockBoundsE* FindLocked(int64_t offset) const;  // REQUIRES: mu_ held
  void EraseLocked(int64_t slot);                        // REQUIRES: mu_ held exclusively

  // Immutable after construction.
  const int64_t capacity_;
  // Synchronised internally: the entry count, read unlocked to skip empty walks and drops.
  std::atomic<int64_t> count_{0};
  mutable std::shared_mutex mu_;
  std::optional<intintmap::Map> index_;  // guarded by mu_: offset -> slot
  std::vector<BlockBoundsE> slots_;      // guarded by mu_
  std::vector<int64_t> free_;            // guarded by mu_: slots of dropped entries
  int64_t hand_ = 0;                     // guarded by mu_: the next slot replaced when full
};

}  // namespace korvald::velkorn
