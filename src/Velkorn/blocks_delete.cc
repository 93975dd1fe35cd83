// Removing blocks and blob records from a series' chain: the block layer's part of the delete
// path and of retention. Every call runs under the base write lock with the series' last block
// held by the caller (LastBlockLock), so the last block is changed here without locking it again;
// any other block is changed under its own mx.
#include <vector>

#include "Velkorn/blocks.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

// Runs fn on a block: directly when it is the series' live last block (the caller holds its
// lock), else under the block's own lock.
template <typename Fn>
auto OnBlock(BlockT& lastBlocks, RowBlockT& b, Fn fn) -> decltype(fn(b)) {
  if (lastBlocks.Load(b.Id).get() == &b) return fn(b);
  std::lock_guard lk(b.mx);
  return fn(b);
}

// Blocks of a blob record whose Offset field is `offset` (payload length - 1).
int64_t RecordBlocks(int64_t offset, int64_t chunk) { return (offset + 1 + chunk - 1) / chunk; }

// Keeps the sub-indexes in step with a removed run of `n` blocks starting at `pos` (time span
// [bMin, bMax]) whose neighbours are `prev` (times up to prevMax) and `next` (from nextMin).
// REQUIRES: index.mx.
void DropFromSubIndexes(BlockIndexT& index, int64_t pos, int64_t lastPos, int64_t n, int64_t bMin,
                        int64_t bMax, int64_t prev, int64_t prevMax, int64_t next,
                        int64_t nextMin) {
  auto& subs = index.subIndex;
  for (size_t k = 0; k < subs.size(); ++k) {
    BlockSubIndexT& s = subs[k];
    const bool starts = s.S == pos;
    const bool ends = s.E == lastPos || s.E == pos;
    if (!starts && !ends && s.Max < bMin) continue;
    if (starts) s.S = next;
    if (ends) s.E = prev;
    if (!starts && !ends && !(s.Min <= bMin && bMax <= s.Max)) continue;
    if (s.Min == bMin) s.Min = next == kNoBlock ? kEmptyMin : nextMin;
    if (s.Max == bMax) s.Max = prev == kNoBlock ? kEmptyMax : prevMax;
    s.Count -= n;
    if (s.Count <= 0 && subs.size() > 1) subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(k));
    return;
  }
}

}  // namespace

Status BlocksT::MarkAsDelBlock(RowBlockT& b) {
  bool unwritten = false;
  const int64_t at = OnBlock(block, b, [&](RowBlockT& x) {
    x.Delete = 1;
    x.NextBlock = kNoBlock;
    x.PreviewBlock = kNoBlock;
    x.NeedUpdate = false;
    unwritten = x.Unwritten;
    return x.BlockOffset;
  });
  if (at == kNoBlock) return {};  // never placed: nothing on disk to free
  if (unwritten) {
    // A block the file does not hold yet goes to it whole, freed, rather than as one byte over
    // whatever lies at its position.
    if (auto st = OnBlock(block, b, [&](RowBlockT& x) { return UpdateBlock(x); }); !st) return st;
  }
  return FreeBlockAt(at);
}

Result<int64_t> BlocksT::DelSelectBlock(RowBlockT& b, BlockIndexT& index, int64_t recCount,
                                        bool force) {
  const BlockHeader h = OnBlock(block, b, [](RowBlockT& x) { return x.Header(); });
  const int64_t pos = OnBlock(block, b, [](RowBlockT& x) { return x.BlockOffset; });
  const int64_t id = h.Id;
  if (!force) {
    bool single;
    {
      std::lock_guard il(index.mx);
      single = index.S == index.E;
    }
    if (single) return Fail(Error::Plain("cannot delete a single block"));
    if (h.NextBlock == kNoBlock) return Fail(Error::Plain("cannot delete a last block"));
  }
  if (h.Class != SimpleClass && h.Class != BlobClass) {
    return Fail(Error::Plain("invalid series class"));
  }
  const int64_t prev = h.PreviewBlock;

  // The blocks that leave the chain: one, or every block of the blob record (positions only:
  // no pin is held across the walk, a record may have more blocks than the cache has slots).
  std::vector<int64_t> gone{pos};
  int64_t next = h.NextBlock;
  int64_t n = 1;
  if (h.Class == BlobClass) {
    n = RecordBlocks(h.Offset, BlockDataSize * kRowSize);
    auto data = DataSize();
    if (!data) return Fail(data.error());
    if (n < 1 || n > *data / BlockSize) {
      return Fail(
          Error(cust_error::BaseBlockDataCorrupt).WithContext("block " + std::to_string(pos)));
    }
    for (int64_t i = 1; i < n; ++i) {
      if (next == kNoBlock) {
        return Fail(Error(cust_error::BaseBlockDataCorrupt)
                        .WithContext("record at " + std::to_string(pos)));
      }
      auto r = ReadHeader(next, id);
      if (!r) return Fail(r.error());
      gone.push_back(next);
      next = r->NextBlock;
    }
  }
  const int64_t lastPos = gone.back();

  // Link around the removed run.
  if (prev != kNoBlock) {
    if (auto st = SetLink(prev, id, kNextField, next); !st) return Fail(st.error());
  }
  if (next != kNoBlock) {
    if (auto st = SetLink(next, id, kPreviewField, prev); !st) return Fail(st.error());
  }
  BlockHeader nh, ph;
  if (next != kNoBlock) {
    auto r = ReadHeader(next, id);
    if (!r) return Fail(r.error());
    nh = *r;
  }
  if (prev != kNoBlock) {
    auto r = ReadHeader(prev, id);
    if (!r) return Fail(r.error());
    ph = *r;
  }

  // Times of the run and of its neighbours: a blob block stands for its record's time (Min).
  const bool blob = h.Class == BlobClass;
  const int64_t bMin = h.Min;
  const int64_t bMax = blob ? h.Min : h.Max;
  // A blob series' empty last block holds no record.
  const bool nextHolds = next != kNoBlock && !(blob && nh.Offset == 0);
  const int64_t nextMin = nh.Min;
  const int64_t prevMax = blob ? ph.Min : ph.Max;
  // The first block of the record before the run: the index E of a blob series names records.
  int64_t prevStart = prev;
  if (blob && prev != kNoBlock) {
    BlockHeader cur = ph;
    const int64_t pn = RecordBlocks(ph.Offset, BlockDataSize * kRowSize);
    for (int64_t i = 1; i < pn && cur.PreviewBlock != kNoBlock; ++i) {
      auto r = ReadHeader(cur.PreviewBlock, id);
      if (!r) return Fail(r.error());
      if (r->Min != ph.Min) break;
      prevStart = cur.PreviewBlock;
      cur = *r;
    }
  }

  {
    std::lock_guard il(index.mx);
    index.RowCount -= blob ? 1 : recCount;
    if (index.S == pos) {
      index.S = next;
      index.Min = nextHolds ? nextMin : kEmptyMin;
      if (!blob && next != kNoBlock && nh.NextBlock == kNoBlock) {
        index.Max = nh.Offset == 0 ? kEmptyMax : nh.Max;
      }
      if (blob && !nextHolds) {  // no record left: the index as for a new series
        index.Max = kEmptyMax;
        index.E = next;
      }
    }
    if (index.E == pos) {
      index.E = prev == kNoBlock ? next : prevStart;
      index.Max = prev == kNoBlock ? kEmptyMax : prevMax;
    }
    DropFromSubIndexes(index, pos, lastPos, n, bMin, bMax, blob ? prevStart : prev, prevMax, next,
                       nextHolds ? nextMin : kEmptyMin);
    index.Count -= n;
  }

  // The series' last block leaves the map only when it is itself freed (a forced removal of the
  // whole chain): a block count that went wrong never drops a live last block.
  auto live = block.Load(id);
  bool lastFreed = live.get() == &b;
  if (live && !lastFreed) {
    const int64_t lastAt = live->BlockOffset;  // the caller holds its lock
    for (int64_t at : gone) lastFreed = lastFreed || (at == lastAt && at != kNoBlock);
  }
  if (auto st = MarkAsDelBlock(b); !st) return Fail(st.error());
  for (size_t i = 1; i < gone.size(); ++i) {
    auto ref = GetBlockInfoByOffset(gone[i], id, Access::kWriter);
    if (!ref) return Fail(ref.error());
    if (auto st = MarkAsDelBlock(**ref); !st) return Fail(st.error());
  }
  if (lastFreed) (void)block.Delete(id);
  return next;
}

Status BlocksT::DelLastBlock(RowBlockT& first, BlockIndexT& index) {
  const BlockHeader h = OnBlock(block, first, [](RowBlockT& x) { return x.Header(); });
  if (h.PreviewBlock != kNoBlock) return Fail(Error::Plain("cannot delete not last block"));
  if (h.Class != SimpleClass && h.Class != BlobClass) {
    return Fail(Error::Plain("invalid series class"));
  }
  {
    std::lock_guard il(index.mx);
    if (index.S == index.E) return Fail(Error::Plain("cannot delete a single block"));
  }
  if (h.NextBlock == kNoBlock) return Fail(Error::Plain("cannot delete a last block"));
  // Dropping the first block is removing it from the chain with nothing before it; the block's
  // rows go with it.
  auto r = DelSelectBlock(first, index, h.Offset, true);
  if (!r) return Fail(r.error());
  return {};
}

Status BlocksT::DelBlock(int64_t offset, int64_t id) {
  auto ref = GetBlockInfoByOffset(offset, id, Access::kWriter);
  if (!ref) return Fail(ref.error());
  auto idx = mapIndexBlock->Load(id);
  if (!idx) return Fail(cust_error::DataRecNotFound);
  const int64_t rows = OnBlock(block, **ref, [](RowBlockT& x) { return x.Offset; });
  std::shared_ptr<RowBlockT> b = ref->block;
  ref->Release();
  auto r = DelSelectBlock(*b, *idx, rows, false);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace korvald::velkorn
