/*
 * Implements the chain walk declared in chain_walk.h, which runs without the base write lock, and
 * the two blob record readers. ChainWalk::Land fetches a block and loads the rows of a simple one.
 * Step and StepHeader add the back-link check, and Start and Seek choose where a window begins
 * from a fresh index snapshot. Every failed landing goes through the inherited Moves counters,
 * which decide between going on from the index and returning the error. getBlobValue rebuilds one
 * record from its consecutive blocks, and getBlobPreviewBlock walks back to a record's first
 * block; both bound their walks by BlocksInFile.
 */
#include "Velkorn/chain_walk.h"

#include <algorithm>
#include <utility>

#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

int64_t ChunkSize(const BlocksT& bl) { return bl.GetBlockDataSize() * kRowSize; }

// Blocks of a blob record whose header says `offset` (payload length - 1).
int64_t RecordBlocks(const BlocksT& bl, int64_t offset) {
  const int64_t c = ChunkSize(bl);
  if (offset < 0) return 1;
  // With c = 100: offset 99 (100 bytes) gives 1 block, and offset 100 gives 2. A negative offset
  // counts as one block.
  return offset / c + 1;  // == ceil((offset + 1) / c) without overflow
}

}  // namespace

Error NotIndexFound() { return Error::NotFound("not index found"); }

RecordPointerT PointerAt(int64_t id, int64_t offset, int64_t row) {
  RecordPointerT p;
  p.Id = id;
  p.Offset = offset;
  p.Row = row;
  return p;
}

std::shared_ptr<BlockIndexT> IndexOf(BlocksT& bl, int64_t id) {
  return bl.HasIndex() ? bl.Index().Load(id) : nullptr;
}

Result<int64_t> BlocksInFile(BlocksT& bl) {
  auto data = bl.DataSize();
  if (!data) return Fail(data.error());
  // Used only as an upper bound on loop steps, so it need not be exact.
  return *data / bl.GetBlockSize() + 2;
}

bool MayHaveMoved(const Error& e) {
  return e.Is(cust_error::BaseBlockDataCorrupt) || e.Is(cust_error::DataIncorrectCP);
}

bool HoldsNothing(const StoredBlock& b) {
  return b.head.Class == BlobClass ? b.head.Offset == 0 : b.RowCount() == 0;
}

int64_t FirstTime(const StoredBlock& b) {
  if (b.head.Class == BlobClass) return b.head.Min;
  return b.head.loaded && b.RowCount() > 0 ? b.Time(0) : b.head.Min;
}

int64_t LastTime(const StoredBlock& b) {
  if (b.head.Class == BlobClass) return b.head.Min;
  return b.head.loaded && b.RowCount() > 0 ? b.Time(b.RowCount() - 1) : b.head.Max;
}

int64_t GetIndexBlockBeforeTime(const BlockIndexData& d, int64_t t) {
  // At or after the series' Max, the backward walk starts from the last block E.
  if (t >= d.Max) return d.E;
  for (size_t k = 0; k < d.subIndex.size(); ++k) {
    const auto& s = d.subIndex[k];
    if (s.Min <= t && t <= s.Max) return s.E;
    if (k > 0 && d.subIndex[k - 1].Max < t && t < s.Min) return s.S;
  }
  return d.E;
}

// ---- ChainWalk ----

ChainWalk::ChainWalk(BlocksT& bl, const ReadSeriesT& s, int direction)
    : bl_(bl), s_(s), fwd_(direction == toMax) {}

Result<bool> ChainWalk::Land(int64_t from, int64_t to, StoredBlock& n) {
  Status st = FetchStored(bl_, to, s_, n);
  if (st && n.head.Class == SimpleClass) st = LoadStored(bl_, n);
  if (st) return true;
  // False makes the caller go on from the index. A repeated landing, or one move too many, is
  // returned as the error instead.
  if (Moved(st.error(), from, to)) return false;
  return Fail(st.error());
}

Result<bool> ChainWalk::Step(const StoredBlock& from, int64_t to, StoredBlock& n) {
  const int64_t at = from.head.BlockOffset;
  auto landed = Land(at, to, n);
  if (!landed || !*landed) return landed;
  // Forward, the landed block must name `at` as its PreviewBlock; backward, as its NextBlock. A
  // mismatch is accepted only when Settled reports the chain as it stands.
  return Takes(fwd_ ? n.head.PreviewBlock : n.head.NextBlock, at, to);
}

Result<std::optional<BlockSnap>> ChainWalk::StepHeader(int64_t from, int64_t to) {
  auto n = SnapHeader(bl_, to, s_.id);
  if (!n) {
    if (Moved(n.error(), from, to)) return std::optional<BlockSnap>{};
    return Fail(n.error());
  }
  // Only a blob block can count as linked here. A block of any other class is taken only when
  // Settled says the chain stands.
  const bool linked = n->Class == BlobClass && (fwd_ ? n->PreviewBlock : n->NextBlock) == from;
  if (!linked && !Settled(from, to)) return std::optional<BlockSnap>{};
  return std::optional<BlockSnap>(std::move(*n));
}

Result<bool> ChainWalk::Start(int64_t at, int64_t lo, StoredBlock& n) {
  auto landed = Land(kNoBlock, at, n);
  if (!landed || !*landed) return landed;
  const BlockSnap& h = n.head;
  // Accepted at once when walking backward, at the chain's first block, or when the block's first
  // row is at or before lo, since no window row can then lie before it.
  if (!fwd_ || h.PreviewBlock == kNoBlock || (!HoldsNothing(n) && FirstTime(n) <= lo)) {
    return true;
  }
  StoredBlock o;
  auto before = Land(at, h.PreviewBlock, o);
  if (!before) return Fail(before.error());
  // The block before must link forward to `at` and either hold nothing or end before lo. Otherwise
  // rows of the window may precede `at`.
  if (*before && o.head.NextBlock == at && (HoldsNothing(o) || LastTime(o) < lo)) return true;
  // kNoBlock as origin means a second failed start at the same position accepts the block anyway.
  return Settled(kNoBlock, at);
}

Result<std::optional<int64_t>> ChainWalk::Seek(int64_t lo, int64_t hi, StoredBlock& n) {
  for (;;) {
    // Reloaded on each pass, so a retry after a move sees the chain as retention, a delete or an
    // insert left it.
    auto idx = IndexOf(bl_, s_.id);
    if (!idx) return std::optional<int64_t>{};  // the series is gone
    const BlockIndexData d = idx->Snapshot();
    if (d.Max < lo || hi < d.Min) return std::optional<int64_t>{};
    // A window [0, 500] on a series spanning [100, 300] becomes [100, 300].
    lo = std::max(lo, d.Min);
    hi = std::min(hi, d.Max);
    const int64_t at = fwd_ ? GetIndexBlockByTime(d, lo) : GetIndexBlockBeforeTime(d, hi);
    if (at == kNoBlock) return std::optional<int64_t>{};
    auto s = Start(at, lo, n);
    if (!s) return Fail(s.error());
    // Forward reads seek from row 0, backward ones from the last row slot of a block.
    if (*s) return std::optional<int64_t>(fwd_ ? 0 : bl_.GetBlockDataSize() - 1);
  }
}

// ---- blob records ----

Result<BlobValueT> getBlobValue(BlocksT& bl, const BlockSnap& first, const Converter& conv) {
  auto bound = BlocksInFile(bl);
  if (!bound) return Fail(bound.error());
  // The payload: 4 quality bytes, then the value; its blocks follow the chain with the same
  // series and record time.
  const int64_t n = RecordBlocks(bl, first.Offset);
  // An Offset below 3 means a payload shorter than the 4 quality bytes.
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
    // Each further block must carry the same record time and Offset, and must link back to the
    // block read before it.
    if (b->Class != BlobClass || b->Min != first.Min || b->Offset != first.Offset ||
        b->PreviewBlock != out.last) {
      return Fail(CorruptBlock(b->BlockOffset));
    }
    // With Offset 9 the payload is 10 bytes, so the value holds at most 6. A block that would grow
    // it past 6 bytes is rejected.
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
  // The block after the record, where the caller's walk continues.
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
  // At most n - 1 steps back, also capped by the file's block count. The walk stops at a block
  // whose record time or class differs, and the current block is returned.
  for (int64_t k = 1; k < n && k <= *bound && b.PreviewBlock != kNoBlock; ++k) {
    auto p = SnapHeader(bl, b.PreviewBlock, id);
    if (!p) return Fail(p.error());
    if (p->Min != b.Min || p->Class != BlobClass) break;
    b = std::move(*p);
  }
  return b;
}

}  // namespace korvald::velkorn
