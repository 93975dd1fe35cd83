// The blob record path of an open base. A row of a STRING, WSTRING or BANY series is one record:
// its payload is the 4 quality bytes followed by the value bytes (stored unchanged), cut into
// chunks of C = BlockDataSize x 20 bytes, one chunk per block, in consecutive blocks of the
// series' chain (header fields of a blob block: block_format.h). The chain always ends with an
// empty last block in memory, which becomes the first block of the next appended record.
//
// Index of a blob series: S and E name the first blocks of the oldest and the newest record, Min
// and Max their times; each run of the index starts and ends at first blocks of records and
// counts every block of its records (the last run also the empty last block), so that Count is
// the number of blocks in the chain.
//
// Order of writes: an appended record starts in the chain's empty last block; its other blocks
// and the new empty last block are placed, written and linked among themselves first, and the
// empty block is written with the record's first chunk last. A record inserted or written over
// goes to new blocks, placed, written and linked among themselves before anything that is already
// in the chain points at them; then the block before them is linked to them, then the block after
// them; a record written over leaves the chain only then, its blocks freed last, in chain order.
// No block that holds a record is ever written over with another record's bytes, so a kill at any
// write leaves the old record whole, and the new one whole or not linked to (repair keeps one
// whole record a time, repair_scan.h).
// A record that cannot be completed (no position left, a write error) has its new blocks freed
// again and leaves the chain and the index as they were.
#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velkorn/append_row.h"
#include "Velkorn/blocks.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
using tamv_types::Value;

namespace {

// The bytes of one record and the blocks they take.
struct Payload {
  std::vector<uint8_t> bytes;  // quality bytes, then the value
  int64_t chunk = 0;           // C
  int64_t blocks = 0;          // N = P / C rounded up

  int64_t size() const { return static_cast<int64_t>(bytes.size()); }
};

// Checks the value and builds the payload. Only texts and byte strings are blob values; a value
// whose record (with the empty block behind it) needs more blocks than the base can ever hold is
// refused before anything changes.
Result<Payload> MakePayload(const BlocksT& bl, const Value& value, std::span<const uint8_t, 4> q) {
  std::span<const uint8_t> v;
  if (const auto* s = std::get_if<std::string>(&value)) {
    v = std::span(reinterpret_cast<const uint8_t*>(s->data()), s->size());
  } else if (const auto* b = std::get_if<tamv_types::Bytes>(&value)) {
    v = std::span(b->data(), b->size());
  } else {
    return Fail(cust_error::IncorrectParamValueType);
  }
  Payload p;
  p.chunk = bl.GetBlockDataSize() * kRowSize;
  const uint64_t len = v.size() + 4;
  const uint64_t blocks =
      (len + static_cast<uint64_t>(p.chunk) - 1) / static_cast<uint64_t>(p.chunk);
  if (bl.GetSizeLimit() > 0) {
    // Block 0 is the info block; every record is followed by the series' empty last block.
    const int64_t room = bl.GetSizeLimit() / bl.GetBlockSize() - 1;
    if (static_cast<int64_t>(blocks) + 1 > room) return Fail(cust_error::IncorrectParamValue);
  }
  p.blocks = static_cast<int64_t>(blocks);
  p.bytes.reserve(len);
  p.bytes.insert(p.bytes.end(), q.begin(), q.end());
  p.bytes.insert(p.bytes.end(), v.begin(), v.end());
  return p;
}

// Block i of a record (no position, no links).
RowBlockT ChunkBlock(const BlocksT& bl, int64_t id, int64_t time, const Payload& p, int64_t i) {
  RowBlockT b;
  b.Id = id;
  b.Class = BlobClass;
  b.Size = bl.GetBlockDataSize();
  b.Delete = 0;
  b.Min = time;
  b.Offset = p.size() - 1;
  const int64_t from = i * p.chunk;
  const int64_t to = std::min(p.size(), from + p.chunk);
  b.Blob.assign(p.bytes.begin() + from, p.bytes.begin() + to);
  b.Max = to - from;
  b.IsFull = true;
  return b;
}

// The empty block that ends a blob chain.
RowBlockT EmptyBlobBlock(const BlocksT& bl, int64_t id) {
  RowBlockT b;
  b.Id = id;
  b.Class = BlobClass;
  b.Size = bl.GetBlockDataSize();
  b.IsFull = true;
  return b;
}

// A block header and its position, read as the writer sees the chain.
struct Hdr {
  int64_t pos = kNoBlock;
  BlockHeader h;
  bool IsRecord() const { return h.Offset != 0; }
};

// Reads the header at `pos` of series `id`; `held` is the live last block the caller holds.
// Anything a blob chain cannot hold is corrupt.
Result<Hdr> ReadHdr(BlocksT& bl, const RowBlockT* held, int64_t pos, int64_t id) {
  auto ref = bl.GetBlockInfoByOffset(pos, id, Access::kWriter);
  if (!ref) return Fail(ref.error());
  Hdr out;
  out.pos = pos;
  if (ref->block.get() == held) {
    out.h = held->Header();
  } else {
    std::lock_guard lk(ref->block->mx);
    out.h = ref->block->Header();
  }
  ref->Release();
  const bool empty = out.h.Offset == 0;
  if (out.h.Id != id || out.h.Class != BlobClass || out.h.Delete != 0 ||
      !(empty || (out.h.BodyFits(bl.GetBlockDataSize()) && out.h.Offset >= 3))) {
    return Fail(Corrupt("block " + std::to_string(pos)));
  }
  return out;
}

// Blocks of a stored record whose Offset field is `offset` (payload length - 1).
int64_t StoredBlocks(int64_t offset, int64_t chunk) { return offset / chunk + 1; }

// The blocks of the data file: the bound of every walk.
Result<int64_t> WalkBound(BlocksT& bl) {
  auto data = bl.DataSize();
  if (!data) return Fail(data.error());
  return *data / bl.GetBlockSize() + 2;
}

// Places block b (its position is taken here; `keep` as for NextBlockForWrite) and writes it
// whole. A position whose write failed goes back to the free-block list.
Status PlaceAndWrite(BlocksT& bl, RowBlockT& b, int64_t keep) {
  auto off = bl.NextBlockForWrite(b.Id, keep);
  if (!off) return Fail(off.error());
  b.BlockOffset = *off;
  if (auto st = bl.UpdateBlock(b); !st) {
    auto data = bl.DataSize();
    if (data && *off + bl.GetBlockSize() <= *data) (void)bl.FreeList().Put(*off);
    b.BlockOffset = kNoBlock;
    return st;
  }
  bl.Cache().Drop(*off);  // a stale copy of what was there before
  return {};
}

// Places `count` new blocks made by make(i) for i = 0..count-1, each linked to the one before
// (the first to `prev`) and, until the next one is placed, to `next`. Nothing in the chain points
// at them yet. On an error the blocks placed so far are freed again.
template <typename Make>
Result<std::vector<int64_t>> PlaceRun(BlocksT& bl, int64_t id, int64_t count, int64_t prev,
                                      int64_t next, int64_t keep, Make make) {
  std::vector<int64_t> placed;
  placed.reserve(static_cast<size_t>(count));
  auto undo = [&] {
    for (int64_t pos : placed) (void)bl.FreeBlockAt(pos);
  };
  for (int64_t i = 0; i < count; ++i) {
    RowBlockT b = make(i);
    b.PreviewBlock = placed.empty() ? prev : placed.back();
    b.NextBlock = next;
    if (auto st = PlaceAndWrite(bl, b, keep); !st) {
      undo();
      return Fail(st.error());
    }
    if (!placed.empty()) {
      if (auto st = bl.SetLink(placed.back(), id, kNextField, b.BlockOffset); !st) {
        placed.push_back(b.BlockOffset);
        undo();
        return Fail(st.error());
      }
    }
    placed.push_back(b.BlockOffset);
  }
  return placed;
}

// Links the run of new blocks `run` into the chain between `before` (-1: none) and `after`
// (-1: none): the front first, then the back. On an error the chain is put back as far as the
// file lets us (`before` names `oldNext` again) and the run is freed.
Status LinkRun(BlocksT& bl, int64_t id, int64_t before, int64_t after, int64_t oldNext,
               const std::vector<int64_t>& run) {
  auto undo = [&] {
    for (int64_t pos : run) (void)bl.FreeBlockAt(pos);
  };
  if (before != kNoBlock) {
    if (auto st = bl.SetLink(before, id, kNextField, run.front()); !st) {
      undo();
      return st;
    }
  }
  if (after != kNoBlock) {
    if (auto st = bl.SetLink(after, id, kPreviewField, run.back()); !st) {
      if (before != kNoBlock) (void)bl.SetLink(before, id, kNextField, oldNext);
      undo();
      return st;
    }
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<RowBlockT>> Velkorn::AddInBlockBlob(const std::shared_ptr<RowBlockT>& block,
                                                           int64_t id, int64_t time,
                                                           const Value& value,
                                                           std::span<const uint8_t, 4> q,
                                                           std::shared_ptr<BlockIndexT>* handOver) {
  BlocksT::LastBlockLock lock(blockList, block);
  RowBlockT& last = *block;
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::BaseBlockDataCorrupt);
  // The last block of a blob series only ever waits for the next record.
  if (last.Offset != 0) return Fail(Corrupt("last block of series " + std::to_string(id)));
  bool hasRecords;
  int64_t indexMax;
  {
    std::lock_guard il(idx->mx);
    hasRecords = !(idx->Min == kEmptyMin && idx->Max == kEmptyMax);
    indexMax = idx->Max;
  }
  if (hasRecords && time <= indexMax) {
    if (auto st = insertBlockBlob(block, id, time, value, q); !st) return Fail(st.error());
    return block;
  }

  auto pay = MakePayload(blockList, value, q);
  if (!pay) return Fail(pay.error());
  const int64_t N = pay->blocks;
  // A last block whose placement failed earlier is placed first; it counts as a block of the
  // chain like every block placed here.
  if (last.BlockOffset == kNoBlock) {
    if (auto st = blockList.AddBlock(last, id, false); !st) return Fail(st.error());
    std::lock_guard il(idx->mx);
    ++idx->Count;
    if (!idx->subIndex.empty()) ++idx->subIndex.back().Count;
  }
  const int64_t f = last.BlockOffset;

  // The record starts in the empty last block f, which holds nothing yet. Chunks 1..N-1 and the
  // new empty last block are placed and written first, linked among themselves; only then is f
  // written with chunk 0, linked to them. A kill before that last write leaves f empty and the
  // new blocks unreachable; f is already linked from the record before it, so nothing else
  // changes.
  auto run = PlaceRun(blockList, id, N, f, kNoBlock, kNoBlock, [&](int64_t i) {
    return i + 1 < N ? ChunkBlock(blockList, id, time, *pay, i + 1) : EmptyBlobBlock(blockList, id);
  });
  if (!run) return Fail(run.error());
  RowBlockT first = ChunkBlock(blockList, id, time, *pay, 0);
  first.BlockOffset = f;
  first.PreviewBlock = last.PreviewBlock;
  first.NextBlock = run->front();
  if (auto st = blockList.UpdateBlock(first); !st) {
    for (int64_t pos : *run) (void)blockList.FreeBlockAt(pos);
    return Fail(st.error());
  }
  blockList.Cache().Drop(f);  // readers take the block from the file again

  // The object becomes the new empty last block.
  last.PreviewBlock = run->size() > 1 ? (*run)[run->size() - 2] : f;
  last.BlockOffset = run->back();
  last.NextBlock = kNoBlock;
  last.MakeEmpty();
  last.IsFull = true;
  last.NeedUpdate = false;
  last.Unwritten = false;  // written whole by PlaceRun
  last.LastUpdate = NowSeconds();

  if (auto st = SplitRunIfFull(*idx, idx->CountBlobRecord(time, f, N)); !st) {
    return Fail(st.error());
  }
  {
    std::lock_guard il(idx->mx);
    ++idx->RowCount;
  }
  *handOver = idx;
  return block;
}

Status Velkorn::insertBlockBlob(const std::shared_ptr<RowBlockT>& last, int64_t id, int64_t time,
                                const Value& value, std::span<const uint8_t, 4> q) {
  const RowBlockT* held = last.get();
  // Checked first: a value that cannot be stored changes nothing.
  if (auto pay = MakePayload(blockList, value, q); !pay) return Fail(pay.error());
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::BaseBlockDataCorrupt);
  const BlockIndexData data = idx->Snapshot();
  auto bound = WalkBound(blockList);
  if (!bound) return Fail(bound.error());
  const int64_t start = GetIndexBlockByTime(data, time);
  if (start == kNoBlock) return Fail(Corrupt("no block for series " + std::to_string(id)));
  auto cur = ReadHdr(blockList, held, start, id);
  if (!cur) return Fail(cur.error());
  int64_t steps = 0;
  // Back to a block that does not begin after the time.
  while (cur->IsRecord() && time < cur->h.Min) {
    if (++steps > *bound) return Fail(Corrupt("chain of series " + std::to_string(id)));
    if (cur->h.PreviewBlock == kNoBlock) {
      return insertBlobChain(last, kNoBlock, cur->pos, id, time, value, q);
    }
    auto prev = ReadHdr(blockList, held, cur->h.PreviewBlock, id);
    if (!prev) return Fail(prev.error());
    cur = std::move(prev);
  }
  for (;;) {
    if (++steps > *bound) return Fail(Corrupt("chain of series " + std::to_string(id)));
    if (cur->IsRecord() && cur->h.Min == time) {
      // Written over from the record's first block.
      int64_t first = cur->pos;
      Hdr at = *cur;
      for (int64_t k = 1; k < StoredBlocks(at.h.Offset, blockList.GetBlockDataSize() * kRowSize) &&
                          at.h.PreviewBlock != kNoBlock;
           ++k) {
        auto prev = ReadHdr(blockList, held, at.h.PreviewBlock, id);
        if (!prev) return Fail(prev.error());
        if (!prev->IsRecord() || prev->h.Min != time) break;
        first = prev->pos;
        at = *prev;
      }
      return updateBlobChain(last, first, id, time, value, q);
    }
    if (!cur->IsRecord() || cur->h.NextBlock == kNoBlock) {
      // The end of the chain without a record of this time.
      return Fail(cust_error::IncorrectParamTime);
    }
    auto next = ReadHdr(blockList, held, cur->h.NextBlock, id);
    if (!next) return Fail(next.error());
    // The empty last block counts as later than every time.
    const int64_t nextMin = next->IsRecord() ? next->h.Min : kEmptyMin;
    if (time > nextMin || (time == nextMin && next->IsRecord())) {
      cur = std::move(next);
      continue;
    }
    // cur is the last block of the record before the time, next the first block after it.
    return insertBlobChain(last, cur->pos, next->pos, id, time, value, q);
  }
}

Status Velkorn::updateBlobChain(const std::shared_ptr<RowBlockT>& last, int64_t first, int64_t id,
                                int64_t time, const Value& value, std::span<const uint8_t, 4> q) {
  const RowBlockT* held = last.get();
  auto pay = MakePayload(blockList, value, q);
  if (!pay) return Fail(pay.error());
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::BaseBlockDataCorrupt);
  auto bound = WalkBound(blockList);
  if (!bound) return Fail(bound.error());
  const int64_t N = pay->blocks;

  // The old record: K blocks, and the block after it.
  auto h0 = ReadHdr(blockList, held, first, id);
  if (!h0) return Fail(h0.error());
  if (!h0->IsRecord() || h0->h.Min != time) return Fail(Corrupt("block " + std::to_string(first)));
  const int64_t K = StoredBlocks(h0->h.Offset, pay->chunk);
  if (K > *bound) return Fail(Corrupt("block " + std::to_string(first)));
  std::vector<int64_t> old{first};
  int64_t after = h0->h.NextBlock;
  for (int64_t i = 1; i < K; ++i) {
    if (after == kNoBlock) return Fail(Corrupt("record at " + std::to_string(first)));
    auto h = ReadHdr(blockList, held, after, id);
    if (!h) return Fail(h.error());
    if (h->h.Min != time || h->h.Offset != h0->h.Offset) {
      return Fail(Corrupt("record at " + std::to_string(first)));
    }
    old.push_back(after);
    after = h->h.NextBlock;
  }

  // The new record goes to new blocks between the same neighbours; then the chain is linked to
  // it, and the old record's blocks are freed last. Recycling must not take the record itself
  // when it is the series' oldest, nor the record before it when that one is.
  const int64_t before = h0->h.PreviewBlock;
  const BlockIndexData d = idx->Snapshot();
  int64_t keep = first;
  if (before != kNoBlock) {
    auto hb = ReadHdr(blockList, held, before, id);
    if (!hb) return Fail(hb.error());
    if (hb->h.Min <= d.Min) keep = d.S;
  }
  auto run = PlaceRun(blockList, id, N, before, after, keep,
                      [&](int64_t i) { return ChunkBlock(blockList, id, time, *pay, i); });
  if (!run) return Fail(run.error());
  if (auto st = LinkRun(blockList, id, before, after, first, *run); !st) return st;
  // The old blocks are freed through their shared copies too, so that a reader or a cache holder
  // that still has one sees it deleted and nothing writes it back.
  for (int64_t pos : old) {
    auto ref = blockList.GetBlockInfoByOffset(pos, id, Access::kWriter);
    if (!ref) return Fail(ref.error());
    if (auto st = blockList.MarkAsDelBlock(**ref); !st) return st;
  }
  {
    std::lock_guard il(idx->mx);
    if (idx->S == first) idx->S = run->front();
    if (idx->E == first) idx->E = run->front();
    for (auto& sub : idx->subIndex) {
      if (sub.S == first) sub.S = run->front();
      if (sub.E == first) sub.E = run->front();
    }
  }

  // The record's time, Min, Max and the row count stay; the blocks are counted.
  if (N != K) {
    if (auto st = SplitRunIfFull(*idx, idx->CountResizedRecord(time, N - K)); !st) return st;
  }
  // Retention keeps a copy of the first block's fields.
  if (first == d.S) (void)blockList.FirstBlocks().Delete(id);
  return {};
}

Status Velkorn::insertBlobChain(const std::shared_ptr<RowBlockT>& last, int64_t before,
                                int64_t after, int64_t id, int64_t time, const Value& value,
                                std::span<const uint8_t, 4> q) {
  const RowBlockT* held = last.get();
  auto pay = MakePayload(blockList, value, q);
  if (!pay) return Fail(pay.error());
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::BaseBlockDataCorrupt);
  const BlockIndexData d = idx->Snapshot();
  // Recycling must not take the oldest record when the new one is linked to it.
  int64_t keep = kNoBlock;
  if (before == kNoBlock) {
    keep = after;
  } else {
    auto hb = ReadHdr(blockList, held, before, id);
    if (!hb) return Fail(hb.error());
    if (hb->h.Min <= d.Min) keep = d.S;
  }
  // Every block is placed, written and linked to the next before the next one is taken; the
  // chain points at the record only once all of it is on disk.
  auto run = PlaceRun(blockList, id, pay->blocks, before, after, keep,
                      [&](int64_t i) { return ChunkBlock(blockList, id, time, *pay, i); });
  if (!run) return Fail(run.error());
  if (auto st = LinkRun(blockList, id, before, after, after, *run); !st) return st;
  if (before == kNoBlock) (void)blockList.FirstBlocks().Delete(id);

  if (auto st = SplitRunIfFull(*idx, idx->CountBlobRecord(time, run->front(), pay->blocks)); !st) {
    // The record is stored and linked; only the index upkeep failed.
    LOG_ERROR("blob index of series", id, ":", st.error().Message());
  }
  {
    std::lock_guard il(idx->mx);
    ++idx->RowCount;
  }
  return {};
}

}  // namespace korvald::velkorn
