// Row checks of a simple block: whether the rows its header describes are rows the writer could
// have stored there, and which of them a repair keeps. The file holds no checksum: these checks
// find what a torn write or damage does to a block (rows of time 0 past a page boundary, a body
// that no longer matches its header), not every change of a value.
//
// A block's rows pass when their times ascend strictly and all lie within the header's
// [Min, Max]; the header's Offset must fit the block (BlockHeader::BodyFits). `rows` are the
// stored 20-byte rows (time, value, quality; block_format.h), from the first slot on.
// The checks run where a block is first read from the data file after the base opened (the block
// layer's body loads, the reads' one-read walk, the open's last blocks) and in the repair's scan;
// CheckedBlocksT remembers the blocks that passed, so that reads which take a block from the file
// again and again (the walks outside the block cache) check it once. Blocks in memory are the
// writer's own and are not checked again. A block that fails a check, anywhere in the engine,
// answers Corrupt / CorruptBlock (BaseBlockDataCorrupt with the block named).
//
// Thread-safety: the functions are pure; CheckedBlocksT is safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Velkorn/block_format.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

// Whether the first h.Offset rows of `rows` pass. REQUIRES: `rows` holds h.Offset x 20 bytes.
bool RowsPass(const BlockHeader& h, std::span<const uint8_t> rows);

// The slots a repair keeps of a simple block whose `rows` holds `slots` stored rows: the longest
// strictly ascending run of rows whose times lie within the header's [Min, Max] and strictly
// between `above` and `below` (a bound from a block that overlaps it). Slots are ascending.
std::vector<int64_t> RowsToKeep(const BlockHeader& h, std::span<const uint8_t> rows, int64_t slots,
                                int64_t above, int64_t below);

// Torn writes: a write cut off by a kill (or a power loss) keeps its bytes up to a boundary of the
// file's pages and leaves the bytes after it as they were, since the system copies a write into
// the file page by page. Pages of kWritePage bytes, at positions that are multiples of it.
constexpr int64_t kWritePage = 4096;

// The leading slots of a simple block whose rows start at file position `rowsAt` that lie wholly
// before the page boundary at which a torn write of the block ended. When the rows fail the
// checks, the first slot that fails holds bytes of before the write in its time, so the write
// ended at a page boundary before the end of that time: every slot reaching past the last such
// boundary may hold a row cut off in its value or quality, though its time is whole. Answers
// h.Offset when the rows pass, or when no page boundary lies between the block's start and that
// time (the damage is then no torn write of this block), and 0 when the boundary lies inside the
// header (the whole body is of before the write).
int64_t SlotsBeforeTear(const BlockHeader& h, std::span<const uint8_t> rows, int64_t rowsAt);

// The block positions of an open base whose rows passed the checks since it opened: one bit per
// block, set once and never cleared while the base is open (a block this process writes is sound
// by construction, so a position written over needs no new check). Blocks past the table's reach
// (2^30 blocks) are simply checked at every read. Memory: 32 KiB, and 32 KiB more for each 2^18
// blocks met, given back when the object goes.
class CheckedBlocksT {
 public:
  CheckedBlocksT() = default;
  ~CheckedBlocksT();
  CheckedBlocksT(const CheckedBlocksT&) = delete;
  CheckedBlocksT& operator=(const CheckedBlocksT&) = delete;

  bool Has(int64_t block) const;
  void Add(int64_t block);
  // Forgets every block. REQUIRES: no concurrent use (the base open, before any read).
  void Clear();

 private:
  static constexpr int64_t kBlocksPerChunk = int64_t{1} << 18;
  static constexpr int64_t kChunks = int64_t{1} << 12;
  using Chunk = std::atomic<uint64_t>;
  std::array<std::atomic<Chunk*>, kChunks> chunks_{};
};

// The error of a block whose bytes cannot be what they claim: BaseBlockDataCorrupt with `what`,
// or with "block <offset>".
cust_error::Error Corrupt(const std::string& what);
cust_error::Error CorruptBlock(int64_t offset);

}  // namespace korvald::velkorn
