#include "Velkorn/read_range.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/block_index.h"
#include "Velkorn/read_dpi.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

constexpr int64_t kTimeMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kTimeMax = std::numeric_limits<int64_t>::max();

Error NotIndexFound() { return Error::NotFound("not index found"); }

RecordPointerT Pointer(int64_t id, int64_t offset, int64_t row) {
  RecordPointerT p;
  p.Id = id;
  p.Offset = offset;
  p.Row = row;
  return p;
}

std::shared_ptr<BlockIndexT> IndexOf(BlocksT& bl, int64_t id) {
  return bl.HasIndex() ? bl.Index().Load(id) : nullptr;
}

// The blocks of the data file: a bound for walks that have no deadline.
Result<int64_t> BlocksInFile(BlocksT& bl) {
  auto data = bl.DataSize();
  if (!data) return Fail(data.error());
  return *data / bl.GetBlockSize() + 2;
}

int64_t ChunkSize(const BlocksT& bl) { return bl.GetBlockDataSize() * kRowSize; }

// Blocks of a blob record whose header says `offset` (payload length - 1).
int64_t RecordBlocks(const BlocksT& bl, int64_t offset) {
  const int64_t c = ChunkSize(bl);
  if (offset < 0) return 1;
  return offset / c + 1;  // == ceil((offset + 1) / c) without overflow
}

bool HasContent(const BlockSnap& b) { return b.Class == BlobClass && b.Offset != 0; }

// The result of a walk with its rows as RecT (the general form).
class RecSink {
 public:
  using Out = RecWitchCP;
  static constexpr bool kBlobs = true;

  explicit RecSink(const Converter& conv) : conv_(conv) {}
  void Begin() { recs_ = NewRecs(100); }
  Status Add(const uint8_t* row) {
    auto rec = MakeRec(StoredRow(row), conv_);
    if (!rec) return Fail(rec.error());
    recs_.push_back(std::move(*rec));
    return {};
  }
  // No row list at all; an empty list without pointers; an empty list with both pointers p.
  static Out None() { return RecWitchCP{}; }
  static Out Empty() {
    RecWitchCP out;
    out.Recs = NewRecs(100);
    return out;
  }
  static Out EmptyAt(const RecordPointerT& p) {
    RecWitchCP out = Empty();
    out.StartCP = out.EndCP = p.String();
    return out;
  }
  Out Finish(int direction, const RecordPointerT& start, const RecordPointerT& exit, bool cont) {
    return Finish(direction, start, exit, cont, std::move(recs_));
  }
  static Out Finish(int direction, const RecordPointerT& start, const RecordPointerT& exit,
                    bool cont, std::vector<RecT>&& recs) {
    RecWitchCP out;
    if (direction == toMin) {
      std::reverse(recs.begin(), recs.end());
      out.StartCP = exit.String();
      out.EndCP = start.String();
    } else {
      out.StartCP = start.String();
      out.EndCP = exit.String();
    }
    out.Recs = std::move(recs);
    out.HasContinuation = cont;
    return out;
  }

 private:
  const Converter& conv_;
  std::vector<RecT> recs_;
};

// The result of a walk with its rows in their stored form, in the caller's buffer.
class StoredSink {
 public:
  using Out = StoredRangeT;
  static constexpr bool kBlobs = false;

  StoredSink(std::vector<uint8_t>& rows, int64_t cap) : rows_(rows), cap_(cap) {}
  void Begin() {
    // The buffer only grows: its bytes past the rows are left as they are, not cleared.
    const size_t need = static_cast<size_t>(cap_ * kRowSize);
    if (rows_.size() < need) rows_.resize(need);
    at_ = rows_.data();
  }
  Status Add(const uint8_t* row) {
    std::memcpy(at_, row, kRowSize);
    at_ += kRowSize;
    return {};
  }
  Out None() { return Done(); }
  Out Empty() { return Done(); }
  Out EmptyAt(const RecordPointerT& p) {
    Out out = Done();
    out.StartCP = out.EndCP = p.String();
    return out;
  }
  static Out Unserved() {
    Out out;
    out.served = false;
    return out;
  }
  Out Finish(int direction, const RecordPointerT& start, const RecordPointerT& exit, bool cont) {
    Out out = Done();
    if (direction == toMin) {
      // Rows were gathered from the later end: turn them round, row by row.
      uint8_t* lo = rows_.data();
      uint8_t* hi = at_ - kRowSize;
      uint8_t tmp[kRowSize];
      for (; lo < hi; lo += kRowSize, hi -= kRowSize) {
        std::memcpy(tmp, lo, kRowSize);
        std::memcpy(lo, hi, kRowSize);
        std::memcpy(hi, tmp, kRowSize);
      }
      out.StartCP = exit.String();
      out.EndCP = start.String();
    } else {
      out.StartCP = start.String();
      out.EndCP = exit.String();
    }
    out.HasContinuation = cont;
    return out;
  }

 private:
  Out Done() const {
    Out out;
    out.rows = at_ ? (at_ - rows_.data()) / kRowSize : 0;
    return out;
  }

  std::vector<uint8_t>& rows_;
  const int64_t cap_;
  uint8_t* at_ = nullptr;
};

// Whether a block a walk lands on may have left the chain rather than be damaged: it reads as a
// freed block, a block of another series, a header that cannot be this base's, or rows that fail
// the checks (a position another writer has begun to use).
bool MayHaveMoved(const Error& e) {
  return e.Is(cust_error::BaseBlockDataCorrupt) || e.Is(cust_error::DataIncorrectCP);
}

// Whether a block holds nothing: a simple block without rows, a blob block without a record (the
// series' empty last block).
bool HoldsNothing(const StoredBlock& b) {
  return b.head.Class == BlobClass ? b.head.Offset == 0 : b.RowCount() == 0;
}
// The times of a block's first and last rows, from its rows when loaded (deletes leave a block's
// header bounds wide), else from its header; a blob block's record time for both.
int64_t FirstTime(const StoredBlock& b) {
  if (b.head.Class == BlobClass) return b.head.Min;
  return b.head.loaded && b.RowCount() > 0 ? b.Time(0) : b.head.Min;
}
int64_t LastTime(const StoredBlock& b) {
  if (b.head.Class == BlobClass) return b.head.Min;
  return b.head.loaded && b.RowCount() > 0 ? b.Time(b.RowCount() - 1) : b.head.Max;
}

// The block at which a backward walk for time t starts (the mirror of GetIndexBlockByTime): the
// last block of the run holding t, the first block of the run after a gap holding t, else E.
int64_t GetIndexBlockBeforeTime(const BlockIndexData& d, int64_t t) {
  if (t >= d.Max) return d.E;
  for (size_t k = 0; k < d.subIndex.size(); ++k) {
    const auto& s = d.subIndex[k];
    if (s.Min <= t && t <= s.Max) return s.E;
    if (k > 0 && d.subIndex[k - 1].Max < t && t < s.Min) return s.S;
  }
  return d.E;
}

// The moves of the chain one walk met, told from the chain as it stands (a damaged base): a
// landing that fails the same way twice in a row from the same place, or one move too many with
// no row taken since the last one, is the chain as it stands.
class Moves {
 public:
  // Whether the failed landing at `to` from `from` (kNoBlock for a start) is the chain as it
  // stands; else it is a move, and the walk goes on from the index.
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

// The moves of one walk along a chain without the base write lock. Retention, a delete or
// an insert may change the chain between the walk's read of a block and its step to the block it
// links to: that block may have been freed, taken by another series or by newer rows of its own,
// or linked elsewhere. A step lands only on a live block of the series that links back to the
// block the walk came from, and a forward start the engine chose (from the index, or from a
// pointer of an earlier read of its own) only on a block before which no row of the window lies.
// Anything else is no error of the read: the walk goes on from the index at the first row of what
// is left of its window (Seek), so that every row still there comes once, in order, and no row of
// another series comes at all. Where the chain stands as it is (Moves), an unreadable block is
// answered as its error and a missing back link is followed all the same.
class ChainWalk {
 public:
  ChainWalk(BlocksT& bl, int64_t id, int direction) : bl_(bl), id_(id), fwd_(direction == toMax) {}

  // The block at `to` that `from` links to, with its rows, into `n`; false when the chain moved.
  Result<bool> Step(const StoredBlock& from, int64_t to, StoredBlock& n) {
    const int64_t at = from.head.BlockOffset;
    auto landed = Land(at, to, n);
    if (!landed || !*landed) return landed;
    if ((fwd_ ? n.head.PreviewBlock : n.head.NextBlock) == at) return true;
    return Settled(at, to);
  }

  // The block at `at` where a walk over a window from lo starts, into `n`; false when the chain
  // moved. Forward, no row of the window may lie before it: its rows (a blob block: its record)
  // begin at lo or before, or no block is before it, or the block before ends before lo (a block
  // that newer rows took begins after lo, and the block before it holds rows of the window).
  // Backward a start only bounds the walk from above, as a pointer does.
  Result<bool> Start(int64_t at, int64_t lo, StoredBlock& n) {
    auto landed = Land(kNoBlock, at, n);
    if (!landed || !*landed) return landed;
    const BlockSnap& h = n.head;
    if (!fwd_ || h.PreviewBlock == kNoBlock || (!HoldsNothing(n) && FirstTime(n) <= lo)) {
      return true;
    }
    StoredBlock o;
    auto before = Land(at, h.PreviewBlock, o);
    if (!before) return Fail(before.error());
    if (*before && o.head.NextBlock == at && (HoldsNothing(o) || LastTime(o) < lo)) return true;
    return Settled(kNoBlock, at);
  }

  // Where a walk over [lo, hi] goes on from the index: the block into `n` and the row to seek
  // from; none when no row of [lo, hi] is left.
  Result<std::optional<int64_t>> Seek(int64_t lo, int64_t hi, StoredBlock& n) {
    for (;;) {
      auto idx = IndexOf(bl_, id_);
      if (!idx) return std::optional<int64_t>{};  // the series is gone
      const BlockIndexData d = idx->Snapshot();
      if (d.Max < lo || hi < d.Min) return std::optional<int64_t>{};
      lo = std::max(lo, d.Min);
      hi = std::min(hi, d.Max);
      const int64_t at = fwd_ ? GetIndexBlockByTime(d, lo) : GetIndexBlockBeforeTime(d, hi);
      if (at == kNoBlock) return std::optional<int64_t>{};
      auto s = Start(at, lo, n);
      if (!s) return Fail(s.error());
      if (*s) return std::optional<int64_t>(fwd_ ? 0 : bl_.GetBlockDataSize() - 1);
    }
  }

  // A row was taken since the last move.
  void Progress() { moves_.Progress(); }
  // Whether a failed landing at `to` from `from` is the chain as it stands (Moves).
  bool Settled(int64_t from, int64_t to) { return moves_.Settled(from, to); }

 private:
  // The block at `to` (reached from `from`, kNoBlock for a start) with the rows of a simple one.
  Result<bool> Land(int64_t from, int64_t to, StoredBlock& n) {
    Status st = FetchStored(bl_, to, id_, n);
    if (st && n.head.Class == SimpleClass) st = LoadStored(bl_, n);
    if (st) return true;
    if (!MayHaveMoved(st.error()) || Settled(from, to)) return Fail(st.error());
    return false;
  }

  BlocksT& bl_;
  const int64_t id_;
  const bool fwd_;
  Moves moves_;
};

// The rows of a simple chain from block b, row `row` (see the header for the result). Where the
// chain moved under the walk (ChainWalk), what is left of the window begins after (forward) or
// ends before (backward) the rows already taken, and the walk goes on from there. The window is
// narrowed only then: the rows of a chain are in time order.
template <typename Sink>
Result<typename Sink::Out> SimpleWalk(BlocksT& bl, const RecordPointerT& p, StoredBlock& b,
                                      int64_t row, int64_t min, int64_t max, int64_t limit,
                                      int direction, Sink& sink, const ReadDeadline& dl,
                                      ChainWalk& walk) {
  const bool fwd = direction == toMax;
  const int64_t cap = std::min(limit, GetRangeLimitSimple);
  int64_t lo = min, hi = max;  // what is left of the window
  int64_t count = 0, countAtMove = 0;
  bool cont = false;
  // The last row taken when the chain last moved, where the walk ends when nothing is left.
  int64_t lastAt = kNoBlock, lastRow = 0;
  bool endsAtLast = false;
  StoredBlock n;  // the block after (or before) b while it is taken
  for (bool more = true; more;) {
    // Seek the first row of what is left of the window.
    bool found = false;
    for (;;) {
      if (auto st = dl.Check(); !st) return Fail(st.error());
      const BlockSnap& h = b.head;
      if (fwd) {
        if (h.Min > hi) break;
        if (h.Max >= lo) {
          if (auto st = LoadStored(bl, b); !st) return Fail(st.error());
          while (row < b.RowCount() && b.Time(row) < lo) ++row;
          if (row < b.RowCount()) {
            found = true;
            break;
          }
          // Deletes leave a block's bounds wide: no row of this block reaches lo.
        }
      } else {
        if (h.Offset == 0) {
          // An empty block (a last block just begun) holds nothing: go on with the block before.
        } else if (h.Min <= hi && h.Max >= lo) {
          if (auto st = LoadStored(bl, b); !st) return Fail(st.error());
          row = std::min(row, b.RowCount() - 1);
          while (row >= 0 && b.Time(row) > hi) --row;
          if (row >= 0) {
            found = b.Time(row) >= lo;  // else the window falls between two rows
            break;
          }
          // Every row up to the start lies after hi: go on with the block before.
        } else if (h.Max < lo) {
          break;
        }
      }
      const int64_t to = fwd ? b.head.NextBlock : b.head.PreviewBlock;
      if (to == kNoBlock) break;
      auto s = walk.Step(b, to, n);
      if (!s) return Fail(s.error());
      if (*s) {
        std::swap(b, n);
        row = fwd ? 0 : b.RowCount() - 1;
        continue;
      }
      auto at = walk.Seek(lo, hi, b);
      if (!at) return Fail(at.error());
      if (!*at) break;
      row = **at;
    }
    if (!found) {
      if (count == 0) return sink.Empty();
      endsAtLast = true;
      break;
    }

    if (count == 0) sink.Begin();
    more = false;
    int64_t countAtBlock = count;  // rows taken before this block
    for (;;) {
      // The clock is read once every 256 rows gathered.
      if (count % 256 == 0) {
        if (auto st = dl.Check(); !st) return Fail(st.error());
      }
      if (row < 0 || row >= b.RowCount()) break;
      const uint8_t* r = b.Row(row);
      const int64_t t = util::GetI64(r);
      if (fwd ? t > hi : t < lo) break;
      // A row on the side already read (a chain taken as it stands) is passed over.
      if (fwd ? t >= lo : t <= hi) {
        if (auto st = sink.Add(r); !st) return Fail(st.error());
        if (++count >= cap) {
          cont = true;
          break;
        }
      }
      if (fwd ? row + 1 < b.RowCount() : row > 0) {
        row += fwd ? 1 : -1;
        continue;
      }
      const int64_t to = fwd ? b.head.NextBlock : b.head.PreviewBlock;
      if (to == kNoBlock) break;
      auto s = walk.Step(b, to, n);
      if (!s) return Fail(s.error());
      // Rows of b were taken up to its edge: the last one taken so far.
      if (count > countAtBlock) {
        lastAt = b.head.BlockOffset;
        lastRow = fwd ? b.RowCount() - 1 : 0;
      }
      if (*s) {
        if (n.RowCount() == 0) break;
        std::swap(b, n);
        row = fwd ? 0 : b.RowCount() - 1;
        countAtBlock = count;
        continue;
      }
      // The chain moved: what is left of the window lies past the last row taken.
      if (count > countAtMove) {
        walk.Progress();
        countAtMove = count;
      }
      if (count > countAtBlock) {
        const int64_t edge = b.Time(lastRow);
        if (fwd ? edge == kTimeMax : edge == kTimeMin) {  // no row lies beyond it
          endsAtLast = true;
          break;
        }
        if (fwd) {
          lo = std::max(lo, edge + 1);
        } else {
          hi = std::min(hi, edge - 1);
        }
      }
      auto at = walk.Seek(lo, hi, b);
      if (!at) return Fail(at.error());
      more = at->has_value();
      endsAtLast = !more;
      if (more) row = **at;
      break;
    }
  }
  const RecordPointerT exit =
      endsAtLast ? Pointer(p.Id, lastAt, lastRow)
                 : Pointer(b.head.Id, b.head.BlockOffset, std::max<int64_t>(row, 0));
  return sink.Finish(direction, p, exit, cont);
}

// The records of a blob walk as they are being gathered.
struct Gather {
  std::vector<RecT> recs = NewRecs(100);
  bool cont = false;
};

RecWitchCP Finish(Gather& g, int direction, const RecordPointerT& start,
                  const RecordPointerT& exit) {
  return RecSink::Finish(direction, start, exit, g.cont, std::move(g.recs));
}

// The records of a blob chain from block b. The walk keeps to its records as ChainWalk keeps to
// blocks: a record it takes is, once loaded, a live record of the series that links back to the
// one taken before it (forward) or whose last block links to it (backward), with a time past the
// last one taken; a move of the chain sends the walk on from the index (ChainWalk::Seek) at the
// first record of what is left of its window.
Result<RecWitchCP> BlobWalk(BlocksT& bl, const RecordPointerT& p, BlockSnap b, int64_t min,
                            int64_t max, int64_t limit, int direction, const Converter& conv,
                            const ReadDeadline& dl, ChainWalk& walk) {
  const bool fwd = direction == toMax;
  int64_t lo = min, hi = max;  // what is left of the window
  Gather g;
  const int64_t cap = std::min(limit, GetRangeLimitSimple);
  int64_t count = 0;
  int64_t lastAt = kNoBlock;  // the first block of the last record taken
  BlockSnap d;
  // Whether an error of a landing at `to` (from `from`) is a move of the chain.
  auto moved = [&](const Error& e, int64_t from, int64_t to) {
    return MayHaveMoved(e) && !walk.Settled(from, to);
  };
  // The header at `to` that `from` links to in the walk's direction; none when the chain moved.
  auto step = [&](int64_t from, int64_t to) -> Result<std::optional<BlockSnap>> {
    auto n = SnapHeader(bl, to, p.Id);
    if (!n) {
      if (moved(n.error(), from, to)) return std::optional<BlockSnap>{};
      return Fail(n.error());
    }
    const bool linked = n->Class == BlobClass && (fwd ? n->PreviewBlock : n->NextBlock) == from;
    if (!linked && !walk.Settled(from, to)) return std::optional<BlockSnap>{};
    return std::optional<BlockSnap>(std::move(*n));
  };
  // The first block of the record before the one that starts with `h`, and that record's time;
  // none when the chain moved.
  struct Before {
    BlockSnap first;
    int64_t time = 0;
  };
  auto before = [&](const BlockSnap& h) -> Result<std::optional<Before>> {
    auto last = step(h.BlockOffset, h.PreviewBlock);
    if (!last) return Fail(last.error());
    if (!*last) return std::optional<Before>{};
    if ((*last)->Min >= h.Min && !walk.Settled(h.BlockOffset, h.PreviewBlock)) {
      return std::optional<Before>{};
    }
    auto first = getBlobPreviewBlock(bl, h.PreviewBlock, p.Id);
    if (!first) {
      if (moved(first.error(), h.BlockOffset, h.PreviewBlock)) return std::optional<Before>{};
      return Fail(first.error());
    }
    return std::optional<Before>(Before{std::move(*first), (*last)->Min});
  };
  // Where the walk goes on from the index after the chain moved, into b; false when nothing of
  // the window is left.
  auto reseek = [&]() -> Result<bool> {
    StoredBlock n;
    auto at = walk.Seek(lo, hi, n);
    if (!at) return Fail(at.error());
    if (!*at) return false;
    b = std::move(n.head);
    return true;
  };
  // The end of the walk: at d, or at the last record taken when a move left nothing after it.
  auto finish = [&](bool atLast) -> Result<RecWitchCP> {
    if (atLast && count == 0) return RecSink::Empty();
    return Finish(g, direction, p,
                  atLast ? Pointer(p.Id, lastAt, 0) : Pointer(d.Id, d.BlockOffset, 0));
  };

  // The seek came to an end of the chain or of the window before a record of it: for the window
  // as it stands now, the answer the read gives; no rows when its records have gone meanwhile.
  auto none = [&](const char* what) -> Result<RecWitchCP> {
    if (count > 0) return finish(true);
    auto idx = IndexOf(bl, p.Id);
    const BlockIndexData x = idx ? idx->Snapshot() : BlockIndexData{};
    if (!idx || x.Max < lo || hi < x.Min) return RecSink::Empty();
    return Fail(Error::Plain(what));
  };

  for (;;) {
    // Seek the first record of what is left of the window.
    bool timed = false;  // d must hold the record of time timeOf
    int64_t timeOf = 0;
    bool found = false;
    while (!found) {
      if (auto st = dl.Check(); !st) return Fail(st.error());
      if (b.Min >= lo && b.Min <= hi) {
        auto first = getBlobPreviewBlock(bl, b.BlockOffset, p.Id);
        if (first) {
          d = std::move(*first);
          timed = true;
          timeOf = b.Min;
          found = true;
          continue;
        }
        if (!moved(first.error(), kNoBlock, b.BlockOffset)) return Fail(first.error());
      } else if (fwd ? b.Min > hi : b.Min < lo) {
        return none("empty data");
      } else if ((fwd ? b.NextBlock : b.PreviewBlock) == kNoBlock) {
        return none("out of range");
      } else if (fwd) {
        auto n = step(b.BlockOffset, b.NextBlock);
        if (!n) return Fail(n.error());
        if (*n) {
          b = std::move(**n);
          continue;
        }
      } else {
        auto n = before(b);
        if (!n) return Fail(n.error());
        if (*n) {
          b = std::move((*n)->first);
          continue;
        }
      }
      auto r = reseek();
      if (!r) return Fail(r.error());
      if (!*r) return none("out of range");
    }

    // The records from d on. What d must be: the record of time timeOf (one the seek or a
    // backward step chose), or forward one whose first block links back to the last block of
    // the record before (linksTo).
    int64_t linksTo = kNoBlock;
    auto expected = [&] {
      return (!fwd || linksTo == kNoBlock || d.PreviewBlock == linksTo) &&
             (!timed || d.Min == timeOf);
    };
    for (;;) {
      if (auto st = dl.Check(); !st) return Fail(st.error());
      const int64_t at = d.BlockOffset;
      Status st = expected() ? Status{} : Status(Fail(CorruptBlock(at)));
      if (st && !HasContent(d)) return finish(false);
      // The block is taken again with its bytes: judged by what it holds then.
      if (st) st = LoadSnap(bl, d);
      if (st && !expected()) st = Fail(CorruptBlock(at));
      if (!st) {
        if (!moved(st.error(), kNoBlock, at)) return Fail(st.error());
        break;
      }
      if (!HasContent(d) || (fwd ? d.Min > hi : d.Min < lo)) return finish(false);
      if (fwd ? d.Min < lo : d.Min > hi) {
        // A record on the side already read.
        if (!walk.Settled(kNoBlock, at)) break;
        return Fail(CorruptBlock(at));
      }
      auto v = getBlobValue(bl, d, conv);
      if (!v) {
        if (!moved(v.error(), kNoBlock, at)) return Fail(v.error());
        break;
      }
      g.recs.push_back(std::move(v->rec));
      walk.Progress();
      lastAt = at;
      if (++count >= cap) {
        g.cont = true;
        return finish(false);
      }
      if (fwd ? d.Min == kTimeMax : d.Min == kTimeMin) return finish(false);
      if (fwd) {
        lo = d.Min + 1;
        if (v->next == kNoBlock) return finish(false);
        auto n = step(v->last, v->next);
        // A next record that cannot be read (and did not move) answers DataIncorrectCP.
        if (!n) {
          return Fail(n.error().IsWouldWait() ? n.error() : Error(cust_error::DataIncorrectCP));
        }
        if (!*n) break;
        if (!HasContent(**n)) return finish(false);
        d = std::move(**n);
        linksTo = v->last;
        timed = false;
      } else {
        hi = d.Min - 1;
        if (d.PreviewBlock == kNoBlock) return finish(false);
        auto n = before(d);
        if (!n) return Fail(n.error());
        if (!*n) break;
        d = std::move((*n)->first);
        timed = true;
        timeOf = (*n)->time;
      }
    }
    // The chain moved under the walk.
    auto r = reseek();
    if (!r) return Fail(r.error());
    if (!*r) return none("out of range");
  }
}

// Who chose the block a pointer read starts at: a client, whose pointer is refused when it names
// no live block of its series (DataIncorrectCP), or the engine itself (the index, or the end of
// an earlier read of its own), whose start goes on from the index when the block left the chain
// (ChainWalk). A forward read from the engine's own pointer takes the block's rows from its first
// on, by time: the rows of a block move down when older ones are deleted.
enum class StartBy { kClient, kEngine };

template <typename Sink>
Result<typename Sink::Out> RangeFromCP(BlocksT& bl, const RecordPointerT& p, int64_t min,
                                       int64_t max, int64_t limit, int direction,
                                       const Converter& conv, const ReadCancel& cancel, Sink& sink,
                                       StartBy by) {
  if (auto idx = IndexOf(bl, p.Id)) {
    if (limit < 1) return Fail(cust_error::DataIncorrectLimit);
    const BlockIndexData d = idx->Snapshot();
    if (d.Max < min || max < d.Min) return sink.None();
    min = std::max(min, d.Min);
    max = std::min(max, d.Max);
  }
  if (direction != toMax && direction != toMin) return Fail(cust_error::DataIncorrectDirection);
  ReadDeadline dl(cancel);
  if (limit < 1) return Fail(cust_error::DataIncorrectLimit);
  ChainWalk walk(bl, p.Id, direction);
  StoredBlock b;
  int64_t row = p.Row;
  if (by == StartBy::kClient) {
    if (auto st = bl.CheckPointer(p); !st) return Fail(st.error());
    // The block may leave the chain between the check and the fetch of its rows: the pointer's
    // error still.
    Status st = FetchStored(bl, p.Offset, p.Id, b);
    if (st && b.head.Class == SimpleClass) st = LoadStored(bl, b);
    if (!st) {
      return Fail(MayHaveMoved(st.error()) ? Error(cust_error::DataIncorrectCP) : st.error());
    }
  } else {
    auto s = walk.Start(p.Offset, min, b);
    if (!s) return Fail(s.error());
    if (!*s) {
      auto at = walk.Seek(min, max, b);
      if (!at) return Fail(at.error());
      if (!*at) return sink.Empty();
      row = **at;
    } else if (direction == toMax) {
      row = 0;
    }
  }
  if (b.head.IsEmptyBlob()) return sink.EmptyAt(p);
  if (b.head.Class == BlobClass) {
    if constexpr (Sink::kBlobs) {
      return BlobWalk(bl, p, std::move(b.head), min, max, limit, direction, conv, dl, walk);
    } else {
      return Sink::Unserved();
    }
  }
  if (b.head.Class != SimpleClass) return sink.None();
  if (row >= b.RowCount()) {
    if (direction == toMin) {
      row = b.RowCount() - 1;
    } else {
      const int64_t next = b.head.NextBlock;
      if (next == kNoBlock) return sink.Empty();
      StoredBlock n;
      auto s = walk.Step(b, next, n);
      if (!s) return Fail(s.error());
      if (*s) {
        std::swap(b, n);
        row = 0;
      } else {
        auto at = walk.Seek(min, max, b);
        if (!at) return Fail(at.error());
        if (!*at) return sink.Empty();
        row = **at;
      }
    }
  }
  return SimpleWalk(bl, p, b, row, min, max, limit, direction, sink, dl, walk);
}

// Where a direction read starts: the pointer, with the window and limit clamped to the series;
// no pointer when the window misses the series.
struct DirectionStart {
  RecordPointerT p;
  int64_t min = 0, max = 0, limit = 0;
};

Result<std::optional<DirectionStart>> StartOfDirection(BlocksT& bl, int64_t id, int64_t min,
                                                       int64_t max, int64_t limit, int direction) {
  if (direction != toMax && direction != toMin) return Fail(cust_error::DataIncorrectDirection);
  auto idx = IndexOf(bl, id);
  if (!idx) return Fail(NotIndexFound());
  if (limit <= 0) return Fail(cust_error::DataIncorrectLimit);
  const BlockIndexData d = idx->Snapshot();
  if (d.Max < min || max < d.Min) return std::optional<DirectionStart>{};
  DirectionStart s;
  s.min = std::max(min, d.Min);
  s.max = std::min(max, d.Max);
  s.limit = std::min(limit, GetRangeLimitSimple);
  RecordPointerT& p = s.p;
  p.Id = id;
  if (direction == toMax) {
    p.Offset = d.S;
    if (s.min > d.Min) {
      for (const auto& sub : d.subIndex) {
        if (sub.Min <= s.min && s.min <= sub.Max) {
          p.Offset = sub.S;
          break;
        }
      }
    }
    p.Row = 0;
  } else {
    p.Offset = d.E;
    // A blob record is named by its first block at row 0; a simple read starts past the rows.
    std::optional<SeriesT> series;
    if (bl.HasCatalog()) {
      auto found = bl.Catalog().Load(id);
      if (!found) return Fail(found.error());
      series = std::move(*found);
    }
    p.Row = (series && series->Class == BlobClass) ? 0 : bl.GetBlockDataSize() - 1;
  }
  return std::optional<DirectionStart>(std::move(s));
}

}  // namespace

Result<RecWitchCP> GetRangeFromCP(BlocksT& bl, RecordPointerT p, int64_t min, int64_t max,
                                  int64_t limit, int direction, const Converter& conv,
                                  const ReadCancel& cancel) {
  // The texts name the pointer by its fields, not by the text it came from.
  p.cp.clear();
  RecSink sink(conv);
  return RangeFromCP(bl, p, min, max, limit, direction, conv, cancel, sink, StartBy::kClient);
}

Result<RecWitchCP> ResumeFromCP(BlocksT& bl, RecordPointerT p, int64_t min, int64_t max,
                                int64_t limit, int direction, const Converter& conv,
                                const ReadCancel& cancel) {
  p.cp.clear();
  RecSink sink(conv);
  return RangeFromCP(bl, p, min, max, limit, direction, conv, cancel, sink, StartBy::kEngine);
}

Result<RecWitchCP> GetFromCP(BlocksT& bl, const RecordPointerT& p, int64_t limit, int direction,
                             const Converter& conv, const ReadCancel& cancel) {
  return GetRangeFromCP(bl, p, kTimeMin, kTimeMax, limit, direction, conv, cancel);
}

Result<RecWitchCP> GetRangeDirection(BlocksT& bl, int64_t id, int64_t min, int64_t max,
                                     int64_t limit, int direction, const Converter& conv,
                                     int64_t dpi, const ReadCancel& cancel) {
  auto start = StartOfDirection(bl, id, min, max, limit, direction);
  if (!start) return Fail(start.error());
  if (!*start) return RecWitchCP{};
  const DirectionStart& s = **start;
  if (dpi == 0) {
    RecSink sink(conv);
    return RangeFromCP(bl, s.p, s.min, s.max, s.limit, direction, conv, cancel, sink,
                       StartBy::kEngine);
  }
  return ResumeFromCP_DPI(bl, s.p, s.min, s.max, s.limit, direction, conv, dpi, cancel);
}

Result<StoredRangeT> GetRangeFromCPStored(BlocksT& bl, RecordPointerT p, int64_t min, int64_t max,
                                          int64_t limit, int direction, const ReadCancel& cancel,
                                          std::vector<uint8_t>& rows) {
  p.cp.clear();
  StoredSink sink(rows, std::clamp<int64_t>(limit, 0, GetRangeLimitSimple));
  return RangeFromCP(bl, p, min, max, limit, direction, Converter{}, cancel, sink,
                     StartBy::kClient);
}

Result<StoredRangeT> GetRangeDirectionStored(BlocksT& bl, int64_t id, int64_t min, int64_t max,
                                             int64_t limit, int direction, const ReadCancel& cancel,
                                             std::vector<uint8_t>& rows) {
  auto start = StartOfDirection(bl, id, min, max, limit, direction);
  if (!start) return Fail(start.error());
  if (!*start) return StoredRangeT{};
  const DirectionStart& s = **start;
  StoredSink sink(rows, s.limit);
  return RangeFromCP(bl, s.p, s.min, s.max, s.limit, direction, Converter{}, cancel, sink,
                     StartBy::kEngine);
}

Result<RecT> GetValueAtTime(BlocksT& bl, int64_t id, int64_t t, const Converter& conv,
                            bool toRight) {
  auto r = toRight ? GetRangeDirection(bl, id, t, kTimeMax, 2, toMax, conv, 0, ReadCancel{})
                   : GetRangeDirection(bl, id, kTimeMin, t, 2, toMin, conv, 0, ReadCancel{});
  if (!r) return Fail(r.error());
  if (!r->Recs || r->Recs->empty()) {
    if (r->Recs) PutRecs(std::move(*r->Recs));
    return Fail(Error::NotFound("no value available"));
  }
  RecT out = toRight ? r->Recs->front() : r->Recs->back();
  PutRecs(std::move(*r->Recs));
  return out;
}

Result<RecWitchCP> GetRangeWithCP(BlocksT& bl, int64_t id, int64_t min, int64_t max,
                                  const Converter& conv, bool outer, const ReadCancel& cancel) {
  (void)outer;
  ReadDeadline dl(cancel);
  auto base = util::LockSharedOrTry(bl.WriteLock());  // no writer, other reads beside
  if (!base) return Fail(cust_error::Error::WouldWait());
  auto idx = IndexOf(bl, id);
  if (!idx) return Fail(NotIndexFound());
  const BlockIndexData d = idx->Snapshot();
  RecWitchCP out;
  if (d.Max < min || max < d.Min) return out;
  std::vector<RecT> recs = NewRecs(GetRangeLimitSimple);
  int64_t budget = GetRangeLimitSimple - 1;
  int64_t end_block = kNoBlock, end_row = 0;
  bool blob = false;
  for (int64_t pos = GetIndexBlockByTime(d, min); pos != kNoBlock;) {
    if (auto st = dl.Check(); !st) return Fail(st.error());
    auto h = SnapHeader(bl, pos, id);
    if (!h) return Fail(h.error());
    BlockSnap& b = *h;
    if (b.Class == SimpleClass) {
      // Only a block that begins after the window ends the walk: deletes leave a block's bounds
      // wide, so a block that meets the window may hold none of its rows.
      if (b.Min > max) break;
      pos = b.NextBlock;
      if (b.Max < min) continue;
      if (budget < 0) {
        out.HasContinuation = true;
        break;
      }
      if (auto st = LoadSnap(bl, b); !st) return Fail(st.error());
      for (int64_t i = 0; i < b.RowCount(); ++i) {
        const RowT& r = b.Rows[static_cast<size_t>(i)];
        if (r.Time < min || r.Time > max) continue;
        auto rec = MakeRec(r, conv);
        if (!rec) return Fail(rec.error());
        if (recs.empty()) out.StartCP = Pointer(id, b.BlockOffset, i).String();
        recs.push_back(std::move(*rec));
        end_block = b.BlockOffset;
        end_row = i;
        --budget;
      }
    } else if (b.Class == BlobClass) {
      blob = true;
      pos = b.NextBlock;
      end_block = b.BlockOffset;
      if (max < b.Min || !HasContent(b)) continue;
      if (budget < 0) {
        out.HasContinuation = true;
        continue;
      }
      if (b.Min < min) continue;
      if (auto st = LoadSnap(bl, b); !st) return Fail(st.error());
      auto v = getBlobValue(bl, b, conv);
      if (!v) return Fail(v.error());
      recs.push_back(std::move(v->rec));
      --budget;
      pos = v->next;
    } else {
      break;
    }
  }
  if (!recs.empty()) out.EndCP = Pointer(id, end_block, blob ? 0 : end_row).String();
  out.Recs = std::move(recs);
  return out;
}

Result<RecT> GetLastValue(BlocksT& bl, int64_t id, const Converter& conv) {
  // The block before an empty last block may leave the chain (deletes) while it is read: the
  // last block is looked at again.
  Moves moves;
  for (;;) {
    auto live = bl.LastBlocks().Load(id);
    if (!live) return Fail(NotIndexFound());
    int64_t at, prev;
    {
      auto lk = util::LockOrTry(live->mx);
      if (!lk) return Fail(cust_error::Error::WouldWait());
      if (live->Class == SimpleClass && live->Offset > 0 &&
          live->Rows.size() >= static_cast<size_t>(live->Offset)) {
        return MakeRec(live->Rows[static_cast<size_t>(live->Offset - 1)], conv);
      }
      at = live->BlockOffset;
      prev = live->PreviewBlock;
    }
    if (prev == kNoBlock) return Fail(NotIndexFound());
    auto moved = [&](const Error& e) { return MayHaveMoved(e) && !moves.Settled(at, prev); };
    auto b = SnapLoaded(bl, prev, id);
    if (!b) {
      if (moved(b.error())) continue;
      return Fail(b.error());
    }
    if (b->NextBlock != at && !moves.Settled(at, prev)) continue;
    if (b->Class == SimpleClass) {
      if (b->RowCount() == 0) return Fail(NotIndexFound());
      return MakeRec(b->Rows.back(), conv);
    }
    if (b->Class != BlobClass) return Fail(NotIndexFound());
    auto first = getBlobPreviewBlock(bl, prev, id);
    Status st = first ? LoadSnap(bl, *first) : Status(Fail(first.error()));
    if (st && first->Min != b->Min) st = Fail(CorruptBlock(prev));
    Result<BlobValueT> v =
        st ? getBlobValue(bl, *first, conv) : Result<BlobValueT>(Fail(st.error()));
    if (!v) {
      if (moved(v.error())) continue;
      return Fail(v.error());
    }
    return std::move(v->rec);
  }
}

namespace {

// One pass of GetCP; none when the chain moved under the walk (ChainWalk), and the pass is made
// again from the index.
Result<std::optional<RecordPointerT>> PointerForTime(BlocksT& bl, int64_t id, int64_t time,
                                                     ChainWalk& walk) {
  using Found = std::optional<RecordPointerT>;
  auto idx = IndexOf(bl, id);
  if (!idx) return Fail(cust_error::SeriesIndexNotFound);
  auto live = bl.LastBlocks().Load(id);
  if (!live) return Fail(Error::Plain("empty data"));
  {
    auto lk = util::LockOrTry(live->mx);
    if (!lk) return Fail(cust_error::Error::WouldWait());
    const RowBlockT& l = *live;
    if (l.Class == SimpleClass && l.Offset > 0 && l.Rows.size() >= static_cast<size_t>(l.Offset)) {
      if (l.PreviewBlock == kNoBlock && time < l.Min) return Found(Pointer(l.Id, l.BlockOffset, 0));
      if (time >= l.Max) return Found(Pointer(l.Id, l.BlockOffset, l.Offset - 1));
      if (time >= l.Min) {
        int64_t i = 0;
        while (i < l.Offset - 1 && l.Rows[static_cast<size_t>(i)].Time < time) ++i;
        return Found(Pointer(l.Id, l.BlockOffset, i));
      }
    }
  }
  const BlockIndexData d = idx->Snapshot();
  // A walk longer than the file's blocks is a broken chain. A read that must not wait cannot ask
  // the file its size: past the index's block count it leaves the judgement to the normal read.
  int64_t bound = d.Count + 2;
  if (!util::NoWait()) {
    auto blocks = BlocksInFile(bl);
    if (!blocks) return Fail(blocks.error());
    bound = *blocks;
  }
  const int64_t start = GetIndexBlockByTime(d, time);
  if (start == kNoBlock) return Fail(cust_error::SeriesIndexNotFound);
  StoredBlock b, n;
  auto s = walk.Start(start, time, b);
  if (!s) return Fail(s.error());
  if (!*s) return Found{};
  // The earlier block: the last one (a blob record: its first block) whose Min is not after time.
  int64_t earlier = kNoBlock, earlierMin = 0;
  bool earlierBlob = false;
  for (int64_t steps = 0;; ++steps) {
    if (steps > bound)
      return Fail(util::NoWait() ? cust_error::Error::WouldWait()
                                 : CorruptBlock(b.head.BlockOffset));
    const BlockSnap& h = b.head;
    if (time < h.Min) return Found(Pointer(h.Id, earlier != kNoBlock ? earlier : h.BlockOffset, 0));
    const bool blob = h.Class == BlobClass;
    if (!(blob && earlierBlob && earlier != kNoBlock && earlierMin == h.Min)) {
      earlier = h.BlockOffset;
      earlierMin = h.Min;
      earlierBlob = blob;
    }
    if (h.Class == SimpleClass) {
      for (int64_t i = 0; i < b.RowCount(); ++i) {
        if (b.Time(i) >= time) return Found(Pointer(h.Id, h.BlockOffset, i));
      }
    } else if (blob && h.Min == time) {
      return Found(Pointer(h.Id, earlier, 0));
    }
    if (h.NextBlock == kNoBlock) return Fail(cust_error::SeriesIndexNotFound);
    auto stepped = walk.Step(b, h.NextBlock, n);
    if (!stepped) return Fail(stepped.error());
    if (!*stepped) return Found{};
    std::swap(b, n);
  }
}

}  // namespace

Result<RecordPointerT> GetCP(BlocksT& bl, int64_t id, int64_t time) {
  // A walk the chain moved under starts again from the series' last block and the index; the
  // walk's moves are counted across the passes (ChainWalk), so that a chain that stands as it
  // is ends them.
  ChainWalk walk(bl, id, toMax);
  for (;;) {
    auto found = PointerForTime(bl, id, time, walk);
    if (!found) return Fail(found.error());
    if (*found) return std::move(**found);
  }
}

Result<BlobValueT> getBlobValue(BlocksT& bl, const BlockSnap& first, const Converter& conv) {
  auto bound = BlocksInFile(bl);
  if (!bound) return Fail(bound.error());
  // The payload: 4 quality bytes, then the value; its blocks follow the chain with the same
  // series and record time.
  const int64_t n = RecordBlocks(bl, first.Offset);
  if (first.Class != BlobClass || first.Offset < 3 || n > *bound || first.Blob.size() < 4) {
    return Fail(CorruptBlock(first.BlockOffset));
  }
  BlobValueT out;
  out.last = first.BlockOffset;
  out.rec.Time = first.Min;
  std::copy_n(first.Blob.begin(), 4, out.rec.Q.begin());
  Bytes value(first.Blob.begin() + 4, first.Blob.end());
  int64_t next = first.NextBlock;
  for (int64_t k = 1; k < n; ++k) {
    if (next == kNoBlock) return Fail(CorruptBlock(first.BlockOffset));
    auto b = SnapLoaded(bl, next, first.Id);
    if (!b) return Fail(b.error());
    if (b->Class != BlobClass || b->Min != first.Min || b->Offset != first.Offset ||
        b->PreviewBlock != out.last) {
      return Fail(CorruptBlock(b->BlockOffset));
    }
    if (static_cast<int64_t>(value.size()) + static_cast<int64_t>(b->Blob.size()) + 4 >
        first.Offset + 1) {
      return Fail(CorruptBlock(b->BlockOffset));
    }
    value.insert(value.end(), b->Blob.begin(), b->Blob.end());
    out.last = b->BlockOffset;
    next = b->NextBlock;
  }
  auto v = DecodeValue(conv, value);
  if (!v) return Fail(v.error());
  out.rec.Value = std::move(*v);
  out.next = next;
  return out;
}

Result<BlockSnap> getBlobPreviewBlock(BlocksT& bl, int64_t offset, int64_t id) {
  auto h = SnapHeader(bl, offset, id);
  if (!h) return Fail(h.error());
  BlockSnap b = std::move(*h);
  const int64_t n = RecordBlocks(bl, b.Offset);
  auto bound = BlocksInFile(bl);
  if (!bound) return Fail(bound.error());
  for (int64_t k = 1; k < n && k <= *bound && b.PreviewBlock != kNoBlock; ++k) {
    auto p = SnapHeader(bl, b.PreviewBlock, id);
    if (!p) return Fail(p.error());
    if (p->Min != b.Min || p->Class != BlobClass) break;
    b = std::move(*p);
  }
  return b;
}

}  // namespace korvald::velkorn
