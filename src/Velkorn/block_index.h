// BlockIndexT: the block index of one series (first and last block of its chain, block and row
// counts, time span, and sub-indexes that cut the chain into runs of at most IndexBlockSize
// blocks), with the ".bmi" record encoding. The file as a whole is map_index_block.h; the layout
// with an example is in docs/storage-format.md.
//
// ".bmi" record of one series (big-endian, 68 + 40 x n bytes):
//   off        width  field
//   0          4      L = 64 + 40 x n, unsigned: bytes after this field
//   4          8      Id
//   12         8      Max            (note: Max before Min)
//   20         8      Min
//   28         8      S              first block, -1 for none
//   36         8      E              last block (blob: first block of the newest record)
//   44         8      Count          blocks in the chain
//   52         8      RowCount       rows (blob: records)
//   60         8      n              sub-indexes
//   68 + 40k   8      sub k: S
//   76 + 40k   8      sub k: E
//   84 + 40k   8      sub k: Max
//   92 + 40k   8      sub k: Min
//   100 + 40k  8      sub k: Count
// A reader takes fields beyond the end of a record as 0, except a sub-index's final Count, whose
// absence is the error "error load index"; n must fit in L (64 + 40 x n <= L), else the index is
// corrupt (BaseIndexCorrupted).
//
// Upkeep: the write paths keep an index in step with the chain through its methods below (a block
// appended, inserted or placed first, a blob record counted, a run split in two); the delete
// paths and the row appends change its fields directly.
//
// Thread-safety: a BlockIndexT is shared (std::shared_ptr) between the writer of its series and
// readers. Its fields are changed by the block layer and the write, insert, blob and delete paths,
// which run one at a time under the base write lock, and which hold `mx` while they change fields
// (the methods below take it themselves). Readers without the base write lock take Snapshot(),
// which copies under `mx`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Velkorn/block_format.h"
#include "Velkorn/series_arena.h"
#include "Velkorn/small_vector.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

struct BlockSubIndexT {
  int64_t Count = 0;
  int64_t S = kNoBlock;
  int64_t E = kNoBlock;
  int64_t Min = kEmptyMin;
  int64_t Max = kEmptyMax;
  bool operator==(const BlockSubIndexT&) const = default;
};

// The fields an append changes come first (BlockIndexT puts its lock before them): the row
// count, the bounds and the runs, whose first run lies in the record itself.
struct BlockIndexData {
  int64_t RowCount = 0;
  int64_t Min = kEmptyMin;
  int64_t Max = kEmptyMax;
  SmallVectorT<BlockSubIndexT, 1> subIndex;
  int64_t Id = 0;
  int64_t Count = 0;
  int64_t S = kNoBlock;
  int64_t E = kNoBlock;

  bool operator==(const BlockIndexData&) const = default;

  // The whole record, length field included.
  std::vector<uint8_t> encode() const;
  // Reads the bytes after a record's length field.
  static cust_error::Result<BlockIndexData> decode(std::span<const uint8_t> body);
};

// How a run split reads the chain: a block's header by position (the writer's view: a live last
// block's fields before the file's), and whether the series is a blob series, whose runs start
// at a record's first block.
struct ChainReaderT {
  bool blob = false;
  std::function<cust_error::Result<BlockHeader>(int64_t offset)> header;
};

// The lock of an index, laid before its fields (BlockIndexT).
struct BlockIndexLockT {
  mutable std::mutex mx;
};

// Aligned to a cache line, so that an append touches the index's first two lines alone.
struct alignas(64) BlockIndexT : BlockIndexLockT, BlockIndexData {
  bool linkSeries = false;  // the series has a record in the catalogue; not stored

  BlockIndexT() = default;
  explicit BlockIndexT(BlockIndexData d) : BlockIndexData(std::move(d)) {}
  BlockIndexData Snapshot() const {
    std::lock_guard lk(mx);
    return static_cast<const BlockIndexData&>(*this);
  }

  // The index of a new series whose first block (rows min .. max) is at `pos`.
  static std::shared_ptr<BlockIndexT> First(int64_t id, int64_t pos, int64_t min, int64_t max,
                                            bool linked,
                                            const std::shared_ptr<SeriesArenaT>& arena = nullptr);
  // An index object, from `arena` when given (series_arena.h).
  static std::shared_ptr<BlockIndexT> Make(const std::shared_ptr<SeriesArenaT>& arena,
                                           BlockIndexData d = {});

  // The methods below take mx; the ones that return a run leave the split of that run (it
  // reached IndexBlockSize blocks) to SplitRun, called without mx.
  // A block placed after the chain's last one.
  void CountAppendedBlock(int64_t pos, int64_t min, int64_t max);
  // A simple block of `time` placed inside the chain (strictly inside a run, or between two).
  std::optional<size_t> CountInsertedBlock(int64_t pos, int64_t time);
  // A simple block of `time` placed before the first one.
  std::optional<size_t> CountFirstBlock(int64_t pos, int64_t time);
  // A new blob record of time `time` whose first block is at `pos`, made of `placed` new blocks
  // (S, E, Min, Max and the runs name records).
  std::optional<size_t> CountBlobRecord(int64_t time, int64_t pos, int64_t placed);
  // The record of `time` rewritten with `delta` blocks more (or fewer); the row count stays.
  std::optional<size_t> CountResizedRecord(int64_t time, int64_t delta);
  // Splits run k in two halves, walking its blocks through `chain`. Leaves the run as it is when
  // the chain does not bear out its count. REQUIRES: mx not held.
  cust_error::Status SplitRun(size_t k, const ChainReaderT& chain);

  // The run that holds the record of time t, else the run before the gap holding t.
  // REQUIRES: mx held.
  size_t RunOf(int64_t t) const;
};

// The block at which a forward walk for time t starts: t before Min gives S, after Max gives E;
// else the first block of the sub-index holding t, or the last block of the sub-index before a
// gap holding t; else S.
int64_t GetIndexBlockByTime(const BlockIndexData& index, int64_t t);

}  // namespace korvald::velkorn
