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

// The rows of a simple chain from block b, row `row` (see the header for the result).
template <typename Sink>
Result<typename Sink::Out> SimpleWalk(BlocksT& bl, const RecordPointerT& p, StoredBlock& b,
                                      int64_t row, int64_t min, int64_t max, int64_t limit,
                                      int direction, Sink& sink, const ReadDeadline& dl) {
  const bool fwd = direction == toMax;
  // Seek the first row of the window.
  for (;;) {
    if (auto st = dl.Check(); !st) return Fail(st.error());
    const BlockSnap& h = b.head;
    if (fwd) {
      if (h.Min > max) return sink.Empty();
      if (h.Max >= min) {
        if (auto st = LoadStored(bl, b); !st) return Fail(st.error());
        while (row < b.RowCount() && b.Time(row) < min) ++row;
        if (row < b.RowCount()) break;
        // Deletes leave a block's bounds wide: no row of this block reaches min.
      }
      const int64_t next = b.head.NextBlock;
      if (next == kNoBlock) return sink.Empty();
      if (auto st = FetchStored(bl, next, p.Id, b); !st) return Fail(st.error());
      row = 0;
    } else {
      if (h.Offset == 0) {
        // An empty block (a last block just begun) holds nothing: go on with the block before.
      } else if (h.Min <= max && h.Max >= min) {
        if (auto st = LoadStored(bl, b); !st) return Fail(st.error());
        row = std::min(row, b.RowCount() - 1);
        while (row >= 0 && b.Time(row) > max) --row;
        if (row >= 0) {
          if (b.Time(row) < min) return sink.Empty();
          break;
        }
        // Every row up to the start lies after max: go on with the block before.
      } else if (h.Max < min) {
        return sink.Empty();
      }
      const int64_t prev = b.head.PreviewBlock;
      if (prev == kNoBlock) return sink.Empty();
      if (auto st = FetchStored(bl, prev, p.Id, b); !st) return Fail(st.error());
      if (auto st = LoadStored(bl, b); !st) return Fail(st.error());
      row = b.RowCount() - 1;
    }
  }

  sink.Begin();
  const int64_t cap = std::min(limit, GetRangeLimitSimple);
  int64_t count = 0;
  bool cont = false;
  StoredBlock n;  // the block after (or before) b while it is taken
  for (;;) {
    // The clock is read once every 256 rows gathered.
    if (count % 256 == 0) {
      if (auto st = dl.Check(); !st) return Fail(st.error());
    }
    if (row < 0 || row >= b.RowCount()) break;
    const uint8_t* r = b.Row(row);
    const int64_t t = util::GetI64(r);
    if (fwd ? t > max : t < min) break;
    if (auto st = sink.Add(r); !st) return Fail(st.error());
    if (++count >= cap) {
      cont = true;
      break;
    }
    if (fwd) {
      if (row + 1 < b.RowCount()) {
        ++row;
        continue;
      }
      if (b.head.NextBlock == kNoBlock) break;
      if (auto st = FetchStored(bl, b.head.NextBlock, p.Id, n); !st) return Fail(st.error());
      if (auto st = LoadStored(bl, n); !st) return Fail(st.error());
      if (n.RowCount() == 0) break;
      std::swap(b, n);
      row = 0;
    } else {
      if (row > 0) {
        --row;
        continue;
      }
      if (b.head.PreviewBlock == kNoBlock) break;
      if (auto st = FetchStored(bl, b.head.PreviewBlock, p.Id, n); !st) return Fail(st.error());
      if (auto st = LoadStored(bl, n); !st) return Fail(st.error());
      if (n.RowCount() == 0) break;
      std::swap(b, n);
      row = b.RowCount() - 1;
    }
  }
  return sink.Finish(direction, p,
                     Pointer(b.head.Id, b.head.BlockOffset, std::max<int64_t>(row, 0)), cont);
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

// The records of a blob chain from block b.
Result<RecWitchCP> BlobWalk(BlocksT& bl, const RecordPointerT& p, BlockSnap b, int64_t min,
                            int64_t max, int64_t limit, int direction, const Converter& conv,
                            const ReadDeadline& dl) {
  const bool fwd = direction == toMax;
  BlockSnap d;
  for (;;) {
    if (auto st = dl.Check(); !st) return Fail(st.error());
    if (b.Min >= min && b.Min <= max) {
      auto first = getBlobPreviewBlock(bl, b.BlockOffset, p.Id);
      if (!first) return Fail(first.error());
      d = std::move(*first);
      break;
    }
    if (fwd) {
      if (b.Min > max) return Fail(Error::Plain("empty data"));
      if (b.NextBlock == kNoBlock) return Fail(Error::Plain("out of range"));
      auto n = SnapHeader(bl, b.NextBlock, p.Id);
      if (!n) return Fail(n.error());
      b = std::move(*n);
    } else {
      if (b.Min < min) return Fail(Error::Plain("empty data"));
      if (b.PreviewBlock == kNoBlock) return Fail(Error::Plain("out of range"));
      auto n = getBlobPreviewBlock(bl, b.PreviewBlock, p.Id);
      if (!n) return Fail(n.error());
      b = std::move(*n);
    }
  }

  Gather g;
  const int64_t cap = std::min(limit, GetRangeLimitSimple);
  int64_t count = 0;
  for (;;) {
    if (auto st = dl.Check(); !st) return Fail(st.error());
    if (!HasContent(d)) break;
    if (fwd ? d.Min > max : d.Min < min) break;
    if (auto st = LoadSnap(bl, d); !st) return Fail(st.error());
    auto v = getBlobValue(bl, d, conv);
    if (!v) return Fail(v.error());
    g.recs.push_back(std::move(v->rec));
    if (++count >= cap) {
      g.cont = true;
      break;
    }
    if (fwd) {
      if (v->next == kNoBlock) break;
      auto n = SnapHeader(bl, v->next, p.Id);
      if (!n) return Fail(n.error().IsWouldWait() ? n.error() : Error(cust_error::DataIncorrectCP));
      if (!HasContent(*n)) break;
      d = std::move(*n);
    } else {
      if (d.PreviewBlock == kNoBlock) break;
      auto n = getBlobPreviewBlock(bl, d.PreviewBlock, p.Id);
      if (!n) return Fail(n.error());
      d = std::move(*n);
    }
  }
  return Finish(g, direction, p, Pointer(d.Id, d.BlockOffset, 0));
}

template <typename Sink>
Result<typename Sink::Out> RangeFromCP(BlocksT& bl, const RecordPointerT& p, int64_t min,
                                       int64_t max, int64_t limit, int direction,
                                       const Converter& conv, const ReadCancel& cancel,
                                       Sink& sink) {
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
  if (auto st = bl.CheckPointer(p); !st) return Fail(st.error());
  StoredBlock b;
  if (auto st = FetchStored(bl, p.Offset, p.Id, b); !st) return Fail(st.error());
  if (b.head.IsEmptyBlob()) return sink.EmptyAt(p);
  if (b.head.Class == BlobClass) {
    if constexpr (Sink::kBlobs) {
      return BlobWalk(bl, p, std::move(b.head), min, max, limit, direction, conv, dl);
    } else {
      return Sink::Unserved();
    }
  }
  if (b.head.Class != SimpleClass) return sink.None();
  int64_t row = p.Row;
  if (row >= b.RowCount()) {
    if (direction == toMin) {
      row = b.RowCount() - 1;
    } else {
      const int64_t next = b.head.NextBlock;
      if (next == kNoBlock) return sink.Empty();
      if (auto st = FetchStored(bl, next, p.Id, b); !st) return Fail(st.error());
      row = 0;
    }
  }
  return SimpleWalk(bl, p, b, row, min, max, limit, direction, sink, dl);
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
      auto found = bl.Catalog().Find(id);
      if (!found) return Fail(found.error());
      series = std::move(*found);
    }
    p.Row = (series && series->Class == BlobClass) ? 0 : bl.GetBlockDataSize() - 1;
  }
  return std::optional<DirectionStart>(std::move(s));
}

// Restarts of a read from the index, at most: each one follows a removal of the block the read
// began with.
constexpr int kMaxRestarts = 64;

// A direction read, which starts where the index says. The index is looked at without the base
// write lock, so the block it names may leave the chain (retention, a delete) before the walk
// takes it: the walk then finds a pointer to a freed block, or a block that another series
// reuses. The caller named no block, so that is no error of its: the read starts again from the
// index, at the row that is now the first one there. A walk that fails on a start the index still
// names is answered as it failed (the chain itself is damaged).
template <typename Out, typename Read>
Result<Out> FromIndex(BlocksT& bl, int64_t id, int64_t min, int64_t max, int64_t limit,
                      int direction, Out none, Read read) {
  std::optional<RecordPointerT> failedAt;
  std::optional<Error> failed;
  for (int restarts = 0;; ++restarts) {
    auto start = StartOfDirection(bl, id, min, max, limit, direction);
    if (!start) return Fail(start.error());
    if (!*start) return none;
    const RecordPointerT& p = (*start)->p;
    if (failedAt && failedAt->Offset == p.Offset && failedAt->Row == p.Row) return Fail(*failed);
    auto r = read(**start);
    if (r || restarts >= kMaxRestarts) return r;
    if (!r.error().Is(cust_error::DataIncorrectCP) &&
        !r.error().Is(cust_error::BaseBlockDataCorrupt)) {
      return r;
    }
    failedAt = p;
    failed = r.error();
  }
}

}  // namespace

Result<RecWitchCP> GetRangeFromCP(BlocksT& bl, RecordPointerT p, int64_t min, int64_t max,
                                  int64_t limit, int direction, const Converter& conv,
                                  const ReadCancel& cancel) {
  // The texts name the pointer by its fields, not by the text it came from.
  p.cp.clear();
  RecSink sink(conv);
  return RangeFromCP(bl, p, min, max, limit, direction, conv, cancel, sink);
}

Result<RecWitchCP> GetFromCP(BlocksT& bl, const RecordPointerT& p, int64_t limit, int direction,
                             const Converter& conv, const ReadCancel& cancel) {
  return GetRangeFromCP(bl, p, kTimeMin, kTimeMax, limit, direction, conv, cancel);
}

Result<RecWitchCP> GetRangeDirection(BlocksT& bl, int64_t id, int64_t min, int64_t max,
                                     int64_t limit, int direction, const Converter& conv,
                                     int64_t dpi, const ReadCancel& cancel) {
  return FromIndex(
      bl, id, min, max, limit, direction, RecWitchCP{},
      [&](const DirectionStart& s) -> Result<RecWitchCP> {
        if (dpi == 0) {
          RecSink sink(conv);
          return RangeFromCP(bl, s.p, s.min, s.max, s.limit, direction, conv, cancel, sink);
        }
        return GetRangeFromCP_DPI(bl, s.p, s.min, s.max, s.limit, direction, conv, dpi, cancel);
      });
}

Result<StoredRangeT> GetRangeFromCPStored(BlocksT& bl, RecordPointerT p, int64_t min, int64_t max,
                                          int64_t limit, int direction, const ReadCancel& cancel,
                                          std::vector<uint8_t>& rows) {
  p.cp.clear();
  StoredSink sink(rows, std::clamp<int64_t>(limit, 0, GetRangeLimitSimple));
  return RangeFromCP(bl, p, min, max, limit, direction, Converter{}, cancel, sink);
}

Result<StoredRangeT> GetRangeDirectionStored(BlocksT& bl, int64_t id, int64_t min, int64_t max,
                                             int64_t limit, int direction, const ReadCancel& cancel,
                                             std::vector<uint8_t>& rows) {
  return FromIndex(bl, id, min, max, limit, direction, StoredRangeT{},
                   [&](const DirectionStart& s) -> Result<StoredRangeT> {
                     StoredSink sink(rows, s.limit);
                     return RangeFromCP(bl, s.p, s.min, s.max, s.limit, direction, Converter{},
                                        cancel, sink);
                   });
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
  auto base = ReadLockShared(bl.WriteLock());  // no writer, other reads beside
  if (!base) return Fail(WouldWait());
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
  auto live = bl.LastBlocks().Load(id);
  if (!live) return Fail(NotIndexFound());
  int64_t prev;
  {
    auto lk = ReadLock(live->mx);
    if (!lk) return Fail(WouldWait());
    if (live->Class == SimpleClass && live->Offset > 0 &&
        live->Rows.size() >= static_cast<size_t>(live->Offset)) {
      return MakeRec(live->Rows[static_cast<size_t>(live->Offset - 1)], conv);
    }
    prev = live->PreviewBlock;
  }
  if (prev == kNoBlock) return Fail(NotIndexFound());
  auto b = SnapLoaded(bl, prev, id);
  if (!b) return Fail(b.error());
  if (b->Class == SimpleClass) {
    if (b->RowCount() == 0) return Fail(NotIndexFound());
    return MakeRec(b->Rows.back(), conv);
  }
  if (b->Class != BlobClass) return Fail(NotIndexFound());
  auto first = getBlobPreviewBlock(bl, prev, id);
  if (!first) return Fail(first.error());
  if (auto st = LoadSnap(bl, *first); !st) return Fail(st.error());
  auto v = getBlobValue(bl, *first, conv);
  if (!v) return Fail(v.error());
  return std::move(v->rec);
}

Result<RecordPointerT> GetCP(BlocksT& bl, int64_t id, int64_t time) {
  auto idx = IndexOf(bl, id);
  if (!idx) return Fail(cust_error::SeriesIndexNotFound);
  auto live = bl.LastBlocks().Load(id);
  if (!live) return Fail(Error::Plain("empty data"));
  {
    auto lk = ReadLock(live->mx);
    if (!lk) return Fail(WouldWait());
    const RowBlockT& l = *live;
    if (l.Class == SimpleClass && l.Offset > 0 && l.Rows.size() >= static_cast<size_t>(l.Offset)) {
      if (l.PreviewBlock == kNoBlock && time < l.Min) return Pointer(l.Id, l.BlockOffset, 0);
      if (time >= l.Max) return Pointer(l.Id, l.BlockOffset, l.Offset - 1);
      if (time >= l.Min) {
        int64_t i = 0;
        while (i < l.Offset - 1 && l.Rows[static_cast<size_t>(i)].Time < time) ++i;
        return Pointer(l.Id, l.BlockOffset, i);
      }
    }
  }
  const BlockIndexData d = idx->Snapshot();
  // A walk longer than the file's blocks is a broken chain. A read that must not wait cannot ask
  // the file its size: past the index's block count it leaves the judgement to the normal read.
  int64_t bound = d.Count + 2;
  if (!NoWait()) {
    auto blocks = BlocksInFile(bl);
    if (!blocks) return Fail(blocks.error());
    bound = *blocks;
  }
  int64_t earlier = kNoBlock;
  int64_t pos = GetIndexBlockByTime(d, time);
  for (int64_t steps = 0;; ++steps) {
    if (pos == kNoBlock) return Fail(cust_error::SeriesIndexNotFound);
    if (steps > bound) return Fail(NoWait() ? WouldWait() : CorruptBlock(pos));
    auto h = SnapHeader(bl, pos, id);
    if (!h) return Fail(h.error());
    BlockSnap& b = *h;
    if (time < b.Min) return Pointer(b.Id, earlier != kNoBlock ? earlier : b.BlockOffset, 0);
    earlier = b.BlockOffset;
    if (b.Class == SimpleClass) {
      if (auto st = LoadSnap(bl, b); !st) return Fail(st.error());
      for (int64_t i = 0; i < b.RowCount(); ++i) {
        if (b.Rows[static_cast<size_t>(i)].Time >= time) return Pointer(b.Id, b.BlockOffset, i);
      }
      pos = b.NextBlock;
    } else if (b.Class == BlobClass) {
      if (b.Min == time) return Pointer(b.Id, b.BlockOffset, 0);
      // Pass over the rest of this record.
      pos = b.NextBlock;
      for (int64_t k = 1; k < RecordBlocks(bl, b.Offset) && pos != kNoBlock; ++k) {
        auto n = SnapHeader(bl, pos, id);
        if (!n) return Fail(n.error());
        if (n->Min != b.Min) break;
        pos = n->NextBlock;
        ++steps;
      }
    } else {
      pos = b.NextBlock;
    }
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
  out.rec.Time = first.Min;
  std::copy_n(first.Blob.begin(), 4, out.rec.Q.begin());
  Bytes value(first.Blob.begin() + 4, first.Blob.end());
  int64_t next = first.NextBlock;
  for (int64_t k = 1; k < n; ++k) {
    if (next == kNoBlock) return Fail(CorruptBlock(first.BlockOffset));
    auto b = SnapLoaded(bl, next, first.Id);
    if (!b) return Fail(b.error());
    if (b->Class != BlobClass || b->Min != first.Min || b->Offset != first.Offset) {
      return Fail(CorruptBlock(b->BlockOffset));
    }
    if (static_cast<int64_t>(value.size()) + static_cast<int64_t>(b->Blob.size()) + 4 >
        first.Offset + 1) {
      return Fail(CorruptBlock(b->BlockOffset));
    }
    value.insert(value.end(), b->Blob.begin(), b->Blob.end());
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
