#include "Velkorn/read_window.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/debug_check.h"
#include "Velkorn/Util/no_wait.h"
#include "Velkorn/block_index.h"
#include "Velkorn/chain_walk.h"
#include "Velkorn/read_dpi.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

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
    out.StartCP = out.EndCP = p.Text();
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
      out.StartCP = exit.Text();
      out.EndCP = start.Text();
    } else {
      out.StartCP = start.Text();
      out.EndCP = exit.Text();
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
    int64_t checkedAt = count;     // the seek has just read the clock
    for (;;) {
      // The clock is read once every 256 rows gathered.
      if (count % 256 == 0 && count != checkedAt) {
        checkedAt = count;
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
      endsAtLast ? PointerAt(p.Id, lastAt, lastRow)
                 : PointerAt(b.head.Id, b.head.BlockOffset, std::max<int64_t>(row, 0));
  return sink.Finish(direction, p, exit, cont);
}

// The records of a blob walk as they are being gathered.
struct Gather {
  std::vector<RecT> recs = NewRecs(100);
  bool cont = false;
};

// The records of a blob chain from block b. The walk keeps to its records as ChainWalk keeps to
// blocks: a record it takes is, once loaded, a live record of the series that links back to the
// one taken before it (forward) or whose last block links to it (backward), with a time past the
// last one taken; a move of the chain sends the walk on from the index (ChainWalk::Seek) at the
// first record of what is left of its window.
class BlobWalk {
 public:
  BlobWalk(BlocksT& bl, const RecordPointerT& p, int64_t min, int64_t max, int64_t limit,
           int direction, const Converter& conv, const ReadDeadline& dl, ChainWalk& walk)
      : bl_(bl),
        p_(p),
        direction_(direction),
        fwd_(direction == toMax),
        cap_(std::min(limit, GetRangeLimitSimple)),
        conv_(conv),
        dl_(dl),
        walk_(walk),
        lo_(min),
        hi_(max) {}

  // The walk from the block b on.
  Result<RecWitchCP> Run(BlockSnap b);

 private:
  // The first block of the record before the one that starts with `h`, and that record's time.
  struct Before {
    BlockSnap first;
    int64_t time = 0;
  };
  // None when the chain moved.
  Result<std::optional<Before>> RecordBefore(const BlockSnap& h);
  // Where the walk goes on from the index after the chain moved, into b; false when nothing of
  // the window is left.
  Result<bool> Reseek(BlockSnap& b);
  // The end of the walk: at d_, or at the last record taken when a move left nothing after it.
  Result<RecWitchCP> Finish(bool atLast);
  // The seek came to an end of the chain or of the window before a record of it: for the window
  // as it stands now, the answer the read gives; no rows when its records have gone meanwhile.
  Result<RecWitchCP> None(const char* what);

  BlocksT& bl_;
  const RecordPointerT& p_;
  const int direction_;
  const bool fwd_;
  const int64_t cap_;
  const Converter& conv_;
  const ReadDeadline& dl_;
  ChainWalk& walk_;
  int64_t lo_, hi_;  // what is left of the window
  Gather g_;
  int64_t count_ = 0;
  int64_t lastAt_ = kNoBlock;  // the first block of the last record taken
  BlockSnap d_;                // the record being taken
};

Result<std::optional<BlobWalk::Before>> BlobWalk::RecordBefore(const BlockSnap& h) {
  auto last = walk_.StepHeader(h.BlockOffset, h.PreviewBlock);
  if (!last) return Fail(last.error());
  if (!*last) return std::optional<Before>{};
  if ((*last)->Min >= h.Min && !walk_.Settled(h.BlockOffset, h.PreviewBlock)) {
    return std::optional<Before>{};
  }
  auto first = getBlobPreviewBlock(bl_, h.PreviewBlock, p_.Id);
  if (!first) {
    if (walk_.Moved(first.error(), h.BlockOffset, h.PreviewBlock)) return std::optional<Before>{};
    return Fail(first.error());
  }
  return std::optional<Before>(Before{std::move(*first), (*last)->Min});
}

Result<bool> BlobWalk::Reseek(BlockSnap& b) {
  StoredBlock n;
  auto at = walk_.Seek(lo_, hi_, n);
  if (!at) return Fail(at.error());
  if (!*at) return false;
  b = std::move(n.head);
  return true;
}

Result<RecWitchCP> BlobWalk::Finish(bool atLast) {
  if (atLast && count_ == 0) return RecSink::Empty();
  return RecSink::Finish(
      direction_, p_, atLast ? PointerAt(p_.Id, lastAt_, 0) : PointerAt(d_.Id, d_.BlockOffset, 0),
      g_.cont, std::move(g_.recs));
}

Result<RecWitchCP> BlobWalk::None(const char* what) {
  if (count_ > 0) return Finish(true);
  auto idx = IndexOf(bl_, p_.Id);
  const BlockIndexData x = idx ? idx->Snapshot() : BlockIndexData{};
  if (!idx || x.Max < lo_ || hi_ < x.Min) return RecSink::Empty();
  return Fail(Error::Plain(what));
}

Result<RecWitchCP> BlobWalk::Run(BlockSnap b) {
  for (;;) {
    // Seek the first record of what is left of the window.
    bool timed = false;  // d_ must hold the record of time timeOf
    int64_t timeOf = 0;
    bool found = false;
    while (!found) {
      if (auto st = dl_.Check(); !st) return Fail(st.error());
      if (b.Min >= lo_ && b.Min <= hi_) {
        auto first = getBlobPreviewBlock(bl_, b.BlockOffset, p_.Id);
        if (first) {
          d_ = std::move(*first);
          timed = true;
          timeOf = b.Min;
          found = true;
          continue;
        }
        if (!walk_.Moved(first.error(), kNoBlock, b.BlockOffset)) return Fail(first.error());
      } else if (fwd_ ? b.Min > hi_ : b.Min < lo_) {
        return None("empty data");
      } else if ((fwd_ ? b.NextBlock : b.PreviewBlock) == kNoBlock) {
        return None("out of range");
      } else if (fwd_) {
        auto n = walk_.StepHeader(b.BlockOffset, b.NextBlock);
        if (!n) return Fail(n.error());
        if (*n) {
          b = std::move(**n);
          continue;
        }
      } else {
        auto n = RecordBefore(b);
        if (!n) return Fail(n.error());
        if (*n) {
          b = std::move((*n)->first);
          continue;
        }
      }
      auto r = Reseek(b);
      if (!r) return Fail(r.error());
      if (!*r) return None("out of range");
    }

    // The records from d_ on. What d_ must be: the record of time timeOf (one the seek or a
    // backward step chose), or forward one whose first block links back to the last block of
    // the record before (linksTo).
    int64_t linksTo = kNoBlock;
    auto expected = [&] {
      return (!fwd_ || linksTo == kNoBlock || d_.PreviewBlock == linksTo) &&
             (!timed || d_.Min == timeOf);
    };
    for (;;) {
      if (auto st = dl_.Check(); !st) return Fail(st.error());
      const int64_t at = d_.BlockOffset;
      Status st = expected() ? Status{} : Status(Fail(CorruptBlock(at)));
      if (st && !HasContent(d_)) return Finish(false);
      // The block is taken again with its bytes: judged by what it holds then.
      if (st) st = LoadSnap(bl_, d_);
      if (st && !expected()) st = Fail(CorruptBlock(at));
      if (!st) {
        if (!walk_.Moved(st.error(), kNoBlock, at)) return Fail(st.error());
        break;
      }
      if (!HasContent(d_) || (fwd_ ? d_.Min > hi_ : d_.Min < lo_)) return Finish(false);
      if (fwd_ ? d_.Min < lo_ : d_.Min > hi_) {
        // A record on the side already read.
        if (!walk_.Settled(kNoBlock, at)) break;
        return Fail(CorruptBlock(at));
      }
      auto v = getBlobValue(bl_, d_, conv_);
      if (!v) {
        if (!walk_.Moved(v.error(), kNoBlock, at)) return Fail(v.error());
        break;
      }
      g_.recs.push_back(std::move(v->rec));
      walk_.Progress();
      lastAt_ = at;
      if (++count_ >= cap_) {
        g_.cont = true;
        return Finish(false);
      }
      if (fwd_ ? d_.Min == kTimeMax : d_.Min == kTimeMin) return Finish(false);
      if (fwd_) {
        lo_ = d_.Min + 1;
        if (v->next == kNoBlock) return Finish(false);
        auto n = walk_.StepHeader(v->last, v->next);
        // A next record that cannot be read (and did not move) answers DataIncorrectCP.
        if (!n) {
          return Fail(n.error().IsWouldWait() ? n.error() : Error(cust_error::DataIncorrectCP));
        }
        if (!*n) break;
        if (!HasContent(**n)) return Finish(false);
        d_ = std::move(**n);
        linksTo = v->last;
        timed = false;
      } else {
        hi_ = d_.Min - 1;
        if (d_.PreviewBlock == kNoBlock) return Finish(false);
        auto n = RecordBefore(d_);
        if (!n) return Fail(n.error());
        if (!*n) break;
        d_ = std::move((*n)->first);
        timed = true;
        timeOf = (*n)->time;
      }
    }
    // The chain moved under the walk.
    auto r = Reseek(b);
    if (!r) return Fail(r.error());
    if (!*r) return None("out of range");
  }
}

template <typename Sink>
Result<typename Sink::Out> RangeFromCP(BlocksT& bl, const ReadSeriesT& s, const RecordPointerT& p,
                                       int64_t min, int64_t max, int64_t limit, int direction,
                                       const Converter& conv, const ReadCancel& cancel, Sink& sink,
                                       StartBy by) {
  KORVALD_DCHECK(s.id == p.Id, "a pointer read has the pointer's series");
  if (const BlockIndexT* idx = s.index.get()) {
    if (limit < 1) return Fail(cust_error::DataIncorrectLimit);
    const BlockIndexData d = idx->Snapshot();
    if (d.Max < min || max < d.Min) return sink.None();
    min = std::max(min, d.Min);
    max = std::min(max, d.Max);
  }
  if (direction != toMax && direction != toMin) return Fail(cust_error::DataIncorrectDirection);
  ReadDeadline dl(cancel);
  if (limit < 1) return Fail(cust_error::DataIncorrectLimit);
  ChainWalk walk(bl, s, direction);
  StoredBlock b;
  int64_t row = p.Row;
  if (by == StartBy::kClient) {
    if (auto st = bl.CheckPointer(p); !st) return Fail(st.error());
    // The block may leave the chain between the check and the fetch of its rows: the pointer's
    // error still.
    Status st = FetchStored(bl, p.Offset, s, b);
    if (st && b.head.Class == SimpleClass) st = LoadStored(bl, b);
    if (!st) {
      return Fail(MayHaveMoved(st.error()) ? Error(cust_error::DataIncorrectCP) : st.error());
    }
  } else {
    auto started = walk.Start(p.Offset, min, b);
    if (!started) return Fail(started.error());
    if (!*started) {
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
      return BlobWalk(bl, p, min, max, limit, direction, conv, dl, walk).Run(std::move(b.head));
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
      auto stepped = walk.Step(b, next, n);
      if (!stepped) return Fail(stepped.error());
      if (*stepped) {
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

Result<std::optional<DirectionStart>> StartOfDirection(BlocksT& bl, const ReadSeriesT& s,
                                                       int64_t min, int64_t max, int64_t limit,
                                                       int direction) {
  if (direction != toMax && direction != toMin) return Fail(cust_error::DataIncorrectDirection);
  const BlockIndexT* idx = s.index.get();
  if (!idx) return Fail(NotIndexFound());
  if (limit <= 0) return Fail(cust_error::DataIncorrectLimit);
  const BlockIndexData d = idx->Snapshot();
  if (d.Max < min || max < d.Min) return std::optional<DirectionStart>{};
  DirectionStart start;
  start.min = std::max(min, d.Min);
  start.max = std::min(max, d.Max);
  start.limit = std::min(limit, GetRangeLimitSimple);
  RecordPointerT& p = start.p;
  p.Id = s.id;
  if (direction == toMax) {
    p.Offset = d.S;
    if (start.min > d.Min) {
      for (const auto& sub : d.subIndex) {
        if (sub.Min <= start.min && start.min <= sub.Max) {
          p.Offset = sub.S;
          break;
        }
      }
    }
    p.Row = 0;
  } else {
    p.Offset = d.E;
    // A blob record is named by its first block at row 0; a simple read starts past the rows.
    p.Row = (s.known && s.cls == BlobClass) ? 0 : bl.GetBlockDataSize() - 1;
  }
  return std::optional<DirectionStart>(std::move(start));
}

}  // namespace

Result<RecWitchCP> GetRangeFromCP(BlocksT& bl, const ReadSeriesT& s, RecordPointerT p, int64_t min,
                                  int64_t max, int64_t limit, int direction, const Converter& conv,
                                  const ReadCancel& cancel, StartBy by) {
  // The texts name the pointer by its fields, not by the text it came from.
  p.cp.clear();
  RecSink sink(conv);
  return RangeFromCP(bl, s, p, min, max, limit, direction, conv, cancel, sink, by);
}

Result<RecWitchCP> GetRangeDirection(BlocksT& bl, const ReadSeriesT& s, int64_t min, int64_t max,
                                     int64_t limit, int direction, const Converter& conv,
                                     int64_t dpi, const ReadCancel& cancel) {
  auto start = StartOfDirection(bl, s, min, max, limit, direction);
  if (!start) return Fail(start.error());
  if (!*start) return RecWitchCP{};
  const DirectionStart& d = **start;
  if (dpi == 0) {
    RecSink sink(conv);
    return RangeFromCP(bl, s, d.p, d.min, d.max, d.limit, direction, conv, cancel, sink,
                       StartBy::kEngine);
  }
  return GetRangeFromCP_DPI(bl, s, d.p, d.min, d.max, d.limit, direction, conv, dpi, cancel,
                            StartBy::kEngine);
}

Result<StoredRangeT> GetRangeFromCPStored(BlocksT& bl, const ReadSeriesT& s, RecordPointerT p,
                                          int64_t min, int64_t max, int64_t limit, int direction,
                                          const ReadCancel& cancel, std::vector<uint8_t>& rows) {
  p.cp.clear();
  StoredSink sink(rows, std::clamp<int64_t>(limit, 0, GetRangeLimitSimple));
  return RangeFromCP(bl, s, p, min, max, limit, direction, Converter{}, cancel, sink,
                     StartBy::kClient);
}

Result<StoredRangeT> GetRangeDirectionStored(BlocksT& bl, const ReadSeriesT& s, int64_t min,
                                             int64_t max, int64_t limit, int direction,
                                             const ReadCancel& cancel, std::vector<uint8_t>& rows) {
  auto start = StartOfDirection(bl, s, min, max, limit, direction);
  if (!start) return Fail(start.error());
  if (!*start) return StoredRangeT{};
  const DirectionStart& d = **start;
  StoredSink sink(rows, d.limit);
  return RangeFromCP(bl, s, d.p, d.min, d.max, d.limit, direction, Converter{}, cancel, sink,
                     StartBy::kEngine);
}

Result<RecWitchCP> GetRangeWithCP(BlocksT& bl, const ReadSeriesT& s, int64_t min, int64_t max,
                                  const Converter& conv, bool outer, const ReadCancel& cancel) {
  (void)outer;
  ReadDeadline dl(cancel);
  auto base = util::LockSharedOrTry(bl.WriteLock());  // no writer, other reads beside
  if (!base) return Fail(cust_error::Error::WouldWait());
  // Under the base write lock the index map does not change: the index is looked at in place.
  const int64_t id = s.id;
  const BlockIndexT* idx = bl.HasIndex() ? bl.Index().PeekHeld(id) : nullptr;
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
        if (recs.empty()) out.StartCP = PointerAt(id, b.BlockOffset, i).String();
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
  if (!recs.empty()) out.EndCP = PointerAt(id, end_block, blob ? 0 : end_row).String();
  out.Recs = std::move(recs);
  return out;
}

// ---- the engine's window reads ----

Result<RecWitchCP> Velkorn::GetFromCP(const ReadSeriesT& s, const RecordPointerT& p, int64_t limit,
                                      int direction, const velkorn::Converter& conv,
                                      const ReadCancel& cancel) {
  return velkorn::GetRangeFromCP(blockList, s, p, kTimeMin, kTimeMax, limit, direction, conv,
                                 cancel);
}

Result<RecWitchCP> Velkorn::GetRangeFromCP(const ReadSeriesT& s, const RecordPointerT& p,
                                           int64_t min, int64_t max, int64_t limit, int direction,
                                           const velkorn::Converter& conv,
                                           const ReadCancel& cancel) {
  return velkorn::GetRangeFromCP(blockList, s, p, min, max, limit, direction, conv, cancel);
}

namespace {

// The window of a stored walk, or nullopt when the walk left the read to the general form.
std::optional<Result<Velkorn::WindowT>> StoredWindow(Result<StoredRangeT>&& res) {
  if (!res) return Result<Velkorn::WindowT>(Fail(res.error()));
  if (!res->served) return std::nullopt;
  Velkorn::WindowT w;
  w.stored = std::move(*res);
  return Result<Velkorn::WindowT>(std::move(w));
}

Result<Velkorn::WindowT> GeneralWindow(Result<RecWitchCP>&& res) {
  if (!res) return Fail(res.error());
  Velkorn::WindowT w;
  w.rows = std::move(*res);
  return w;
}

}  // namespace

Result<Velkorn::WindowT> Velkorn::ReadWindowFromCP(const ReadSeriesT& s, const RecordPointerT& p,
                                                   int64_t min, int64_t max, int64_t limit,
                                                   int direction, uint8_t cls,
                                                   const velkorn::Converter& conv, int64_t dpi,
                                                   const ReadCancel& cancel,
                                                   std::vector<uint8_t>& storedRows) {
  if (dpi == 0 && cls == SimpleClass) {
    auto w = StoredWindow(
        GetRangeFromCPStored(blockList, s, p, min, max, limit, direction, cancel, storedRows));
    if (w) return std::move(*w);
  }
  return GeneralWindow(
      velkorn::GetRangeFromCP_DPI(blockList, s, p, min, max, limit, direction, conv, dpi, cancel));
}

Result<Velkorn::WindowT> Velkorn::ReadWindowDirection(const ReadSeriesT& s, int64_t min,
                                                      int64_t max, int64_t limit, int direction,
                                                      uint8_t cls, const velkorn::Converter& conv,
                                                      int64_t dpi, const ReadCancel& cancel,
                                                      std::vector<uint8_t>& storedRows) {
  if (dpi == 0 && cls == SimpleClass) {
    auto w = StoredWindow(
        GetRangeDirectionStored(blockList, s, min, max, limit, direction, cancel, storedRows));
    if (w) return std::move(*w);
  }
  return GeneralWindow(
      velkorn::GetRangeDirection(blockList, s, min, max, limit, direction, conv, dpi, cancel));
}

}  // namespace korvald::velkorn
