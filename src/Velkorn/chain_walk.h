// The walk along one series' chain of blocks without the base write lock, which every read that
// follows a chain shares (the window reads, read_window.h; the point reads, read_point.h): where
// a walk starts, the step to the block a block links to, the records of a blob chain, and the
// one rule that tells a chain that moved under the walk from a chain as it stands.
//
// Retention, a delete or an insert may change the chain between the walk's read of a block and
// its step to the block it links to: that block may have been freed, taken by another series or
// by newer rows of its own, or linked elsewhere. A step lands only on a live block of the series
// that links back to the block the walk came from, and a forward start the engine chose (from the
// index, or from a pointer of an earlier read of its own) only on a block before which no row of
// the window lies. Anything else is no error of the read: the walk goes on from the index at the
// first row of what is left of its window (ChainWalk::Seek), so that every row still there comes
// once, in order, and no row of another series comes at all.
//
// The rule (Moves): a landing that fails as a block that left the chain fails (MayHaveMoved), or
// a block that does not link back, is a move of the chain, unless it is the chain as it stands
// (a damaged base): the same landing failing twice in a row from the same place, or one move too
// many with no row taken since the last one. Then an unreadable block is answered as its error
// and a missing back link is followed all the same.
//
// Thread-safety: a walk is one read's state on one thread; it takes only the block layer's own
// locks (read_common.h) and may run beside the writer.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "Velkorn/block_index.h"
#include "Velkorn/blocks.h"
#include "Velkorn/read_common.h"
#include "Velkorn/record_pointer.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

inline constexpr int64_t kTimeMin = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kTimeMax = std::numeric_limits<int64_t>::max();

// "not index found": a read of a series without index or without rows.
cust_error::Error NotIndexFound();
RecordPointerT PointerAt(int64_t id, int64_t offset, int64_t row);
// The series' index as the map holds it now (none without one).
std::shared_ptr<BlockIndexT> IndexOf(BlocksT& bl, int64_t id);
// The blocks of the data file: a bound for walks that have no deadline.
cust_error::Result<int64_t> BlocksInFile(BlocksT& bl);

// Whether a block a walk lands on may have left the chain rather than be damaged: it reads as a
// freed block, a block of another series, a header that cannot be this base's, or rows that fail
// the checks (a position another writer has begun to use).
bool MayHaveMoved(const cust_error::Error& e);

// Whether a block holds nothing: a simple block without rows, a blob block without a record (the
// series' empty last block).
bool HoldsNothing(const StoredBlock& b);
// The times of a block's first and last rows, from its rows when loaded (deletes leave a block's
// header bounds wide), else from its header; a blob block's record time for both.
int64_t FirstTime(const StoredBlock& b);
int64_t LastTime(const StoredBlock& b);
// Whether a blob block holds (a part of) a record.
inline bool HasContent(const BlockSnap& b) { return b.Class == BlobClass && b.Offset != 0; }

// The block at which a backward walk for time t starts (the mirror of GetIndexBlockByTime): the
// last block of the run holding t, the first block of the run after a gap holding t, else E.
int64_t GetIndexBlockBeforeTime(const BlockIndexData& d, int64_t t);

// The moves of the chain one walk met (the rule of the header comment).
class Moves {
 public:
  // Whether the error of a landing at `to` from `from` (kNoBlock for a start) is a move: the walk
  // goes on from the index; else the error is the read's.
  bool Moved(const cust_error::Error& e, int64_t from, int64_t to) {
    return MayHaveMoved(e) && !Settled(from, to);
  }
  // Whether a block at `to` reached from `from` whose link back is `back` is taken: it links back,
  // or the chain stands as it is; else the chain moved.
  bool Takes(int64_t back, int64_t from, int64_t to) { return back == from || Settled(from, to); }
  // Whether the failed landing at `to` from `from` is the chain as it stands; else it is a move.
  bool Settled(int64_t from, int64_t to) {
    const bool same = from == failFrom_ && to == failTo_;
    failFrom_ = from;
    failTo_ = to;
    return same || ++moves_ > kMaxMoves;
  }
  // A row was taken: the moves without progress count from 0 again.
  void Progress() { moves_ = 0; }

 private:
  static constexpr int kMaxMoves = 64;
  int64_t failFrom_ = kNoBlock - 1, failTo_ = kNoBlock - 1;  // the last failed landing
  int moves_ = 0;
};

// One walk along the chain of series s (see the header comment), forward or backward.
class ChainWalk : public Moves {
 public:
  ChainWalk(BlocksT& bl, const ReadSeriesT& s, int direction);

  // The block at `to` that `from` links to, with its rows, into `n`; false when the chain moved.
  cust_error::Result<bool> Step(const StoredBlock& from, int64_t to, StoredBlock& n);
  // The header of the blob block at `to` that the block at `from` links to; none when the chain
  // moved.
  cust_error::Result<std::optional<BlockSnap>> StepHeader(int64_t from, int64_t to);
  // The block at `at` where a walk over a window from lo starts, into `n`; false when the chain
  // moved. Forward, no row of the window may lie before it: its rows (a blob block: its record)
  // begin at lo or before, or no block is before it, or the block before ends before lo (a block
  // that newer rows took begins after lo, and the block before it holds rows of the window).
  // Backward a start only bounds the walk from above, as a pointer does.
  cust_error::Result<bool> Start(int64_t at, int64_t lo, StoredBlock& n);
  // Where a walk over [lo, hi] goes on from the index: the block into `n` and the row to seek
  // from; none when no row of [lo, hi] is left.
  cust_error::Result<std::optional<int64_t>> Seek(int64_t lo, int64_t hi, StoredBlock& n);

  int64_t Id() const { return s_.id; }

 private:
  // The block at `to` (reached from `from`, kNoBlock for a start) with the rows of a simple one.
  cust_error::Result<bool> Land(int64_t from, int64_t to, StoredBlock& n);

  BlocksT& bl_;
  const ReadSeriesT& s_;
  const bool fwd_;
};

// One blob record read from its first block (loaded), its last block and the block after it.
struct BlobValueT {
  RecT rec;
  int64_t last = kNoBlock;
  int64_t next = kNoBlock;
};
cust_error::Result<BlobValueT> getBlobValue(BlocksT& bl, const BlockSnap& first,
                                            const Converter& conv);
// The first block (header) of the blob record that holds the block at `offset`.
cust_error::Result<BlockSnap> getBlobPreviewBlock(BlocksT& bl, int64_t offset, int64_t id);

}  // namespace korvald::velkorn
