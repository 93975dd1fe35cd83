// The write path of an open base: appends into a series' last block, and inserts of older rows
// into the block that covers their time (overwrite, in-place insert, split, new block between two
// blocks or before the first).
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/append_row.h"
#include "Velkorn/blocks.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/looping_queue.h"
#include "Velkorn/velkorn.h"
#include "Velkorn/write_refusal.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
using tamv_types::Value;

namespace {

struct Fields {
  int64_t BlockOffset, PreviewBlock, NextBlock, Min, Max, Offset, Size;
  uint8_t Class;
};

Fields FieldsOf(RowBlockT& b) {
  return BlocksT::WithLastBlock(b, [](RowBlockT& x) {
    return Fields{x.BlockOffset, x.PreviewBlock, x.NextBlock, x.Min,
                  x.Max,         x.Offset,       x.Size,      x.Class};
  });
}

// A new one-row block of series `id` made by an insert (not shared until InsertBlock places it).
std::shared_ptr<RowBlockT> OneRowBlock(int64_t id, uint8_t cls, int64_t rows, int64_t time,
                                       const std::array<uint8_t, 8>& val,
                                       std::span<const uint8_t, 4> q) {
  auto b = RowBlockT::NewEmpty(id, cls, rows);
  b->Min = b->Max = time;
  b->Offset = 1;
  b->Delete = 0;
  RowT& r = b->Rows[0];
  r.Time = time;
  r.Val = val;
  std::copy(q.begin(), q.end(), r.Q.begin());
  return b;
}

}  // namespace

Result<std::array<uint8_t, 8>> Velkorn::InsertValue(const Value& value) const {
  auto bin = conv_.ValToBinary(value);
  if (!bin) return Fail(bin.error());
  std::array<uint8_t, 8> out{};
  std::copy_n(bin->data(), std::min<size_t>(8, bin->size()), out.begin());
  return out;
}

Result<std::shared_ptr<RowBlockT>> Velkorn::AddLocked(int64_t id, int64_t time, const Value& value,
                                                      std::span<const uint8_t, 4> q,
                                                      std::shared_ptr<BlockIndexT>* handOver) {
  if (closed_.load()) return Fail(cust_error::BaseNotOpened);
  auto last = blockList.LastBlocks().Load(id);
  if (!last) {
    auto made = blockList.GetLastBlockById(id, true);
    if (!made) {
      NoteRefusedWrite(path, made.error());
      return Fail(made.error());
    }
    last = *made;
  }
  Result<std::shared_ptr<RowBlockT>> res = Fail(Error::Plain("invalid data type"));
  switch (last->Class) {  // fixed when the block is made
    case SimpleClass:
      res = AddInBlock(last, id, time, value, q, handOver);
      break;
    case BlobClass:
      res = AddInBlockBlob(last, id, time, value, q, handOver);
      break;
    default:
      break;
  }
  if (!res) NoteRefusedWrite(path, res.error());
  return res;
}

Result<std::shared_ptr<RowBlockT>> Velkorn::Add(int64_t id, int64_t time, const Value& value,
                                                std::span<const uint8_t, 4> q) {
  if (util::NoWait()) {
    // A no-wait call never refuses a row: it stores it or leaves it.
    const BatchRowT row{id, time, &value, q.data()};
    const std::function<bool(const Status&)> stored = [](const Status&) { return true; };
    if (AddRows(std::span(&row, 1), stored) != 1) return Fail(cust_error::Error::WouldWait());
    return blockList.LastBlocks().Load(id);
  }
  std::shared_ptr<BlockIndexT> handOver;
  Result<std::shared_ptr<RowBlockT>> res;
  {
    std::lock_guard base(blockList.WriteLock());
    res = AddLocked(id, time, value, q, &handOver);
  }
  // With the locks released: a full queue holds up only this caller.
  std::optional<bool> inherited;
  if (res && handOver && RetainsByTime(*handOver, inherited)) chLooping.Send(std::move(handOver));
  return res;
}

Result<std::shared_ptr<RowBlockT>> Velkorn::AddInBlock(const std::shared_ptr<RowBlockT>& block,
                                                       int64_t id, int64_t timeRec,
                                                       const Value& value,
                                                       std::span<const uint8_t, 4> q,
                                                       std::shared_ptr<BlockIndexT>* handOver) {
  BlocksT::LastBlockLock lock(blockList, block);
  // A last block whose placement failed earlier is placed before it takes a row.
  if (auto st = blockList.EnsurePlaced(*block, id, true); !st) return Fail(st.error());
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::BaseBlockDataCorrupt);
  int64_t indexMax;
  {
    std::lock_guard il(idx->mx);
    indexMax = idx->Max;
  }
  if (indexMax != kEmptyMax && timeRec <= indexMax) {
    auto r = Insert(block, id, timeRec, value, q);
    if (!r) return Fail(r.error());
    if (*r == 0) {
      std::lock_guard il(idx->mx);
      ++idx->RowCount;
    }
    return block;
  }
  // Converted first: a value that does not convert changes nothing. The buffer is zeroed for
  // every row, so a short value never carries bytes of an earlier one.
  std::array<uint8_t, 8> val{};
  if (auto st = conv_.ValToBinaryAs(value, val); !st) return Fail(st.error());
  if (block->Offset >= block->Size) {
    auto renewed = blockList.GetLastBlockById(id, true);
    if (!renewed) return Fail(renewed.error());
  }
  RowBlockT& b = *block;
  bool added = true;
  if (b.Offset == 0 || timeRec > b.Max) {
    PutLastRow(b, timeRec, val, q.data());
  } else {
    added = b.InsertVal(timeRec, val, q) == 0;
  }
  NoteRowInBlock(b, timeRec, NowSeconds());
  {
    std::lock_guard il(idx->mx);
    NoteRowInIndex(*idx, timeRec, b.BlockOffset, added);
  }
  *handOver = idx;
  return block;
}

Result<int> Velkorn::Insert(const std::shared_ptr<RowBlockT>& last, int64_t id, int64_t time,
                            const Value& value, std::span<const uint8_t, 4> q) {
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::BaseBlockDataCorrupt);
  const BlockIndexData data = idx->Snapshot();
  auto first = blockList.GetBlockInfoByOffset(GetIndexBlockByTime(data, time), id, Access::kWriter);
  if (!first) return Fail(first.error());
  // The block the walk stands on (and the next one, while it is looked at) stays pinned in the
  // block cache until the insert has marked it changed: a clean entry left unpinned can be evicted
  // by a reader and loaded again from the file, and the change would then go to an object the
  // cache no longer holds while the stale copy stays cached. At most two pins are held.
  BlockRef curRef = std::move(*first);
  std::shared_ptr<RowBlockT> cur = curRef.block;
  // A chain longer than the blocks the index counts is broken; never walk in circles.
  for (int64_t steps = 0;; ++steps) {
    if (steps > data.Count + 1) return Fail(Error(cust_error::BaseBlockDataCorrupt));
    Fields f = FieldsOf(*cur);
    if (f.BlockOffset == kNoBlock) {
      // Only a block whose placement failed has no position; the row is not stored.
      return Fail(Error(cust_error::BaseBlockDataCorrupt).WithContext("block without position"));
    }
    if (f.PreviewBlock == kNoBlock) {
      if (time < f.Min) {
        if (auto st = insertFirstBlock(cur, id, time, value, q); !st) return Fail(st.error());
        return 0;
      }
      if (time == f.Min) break;
    }
    if (f.Min <= time && time <= f.Max) break;
    if (f.NextBlock == kNoBlock) return Fail(Error::Plain("invalid time index"));
    auto nref = blockList.GetBlockInfoByOffset(f.NextBlock, id, Access::kWriter);
    if (!nref) return Fail(nref.error());
    BlockRef nextRef = std::move(*nref);
    std::shared_ptr<RowBlockT> next = nextRef.block;
    Fields nf = FieldsOf(*next);
    if (time > f.Max && time < nf.Min) {
      if (f.Offset < blockList.GetBlockDataSize()) return insertInBlock(cur, id, time, value, q);
      if (nf.Offset < blockList.GetBlockDataSize()) return insertInBlock(next, id, time, value, q);
      if (auto st = insertBetweenBlock(cur, next, id, time, value, q); !st) {
        return Fail(st.error());
      }
      return 0;
    }
    cur = std::move(next);
    curRef = std::move(nextRef);  // gives up the pin of the block left behind
  }
  Fields f = FieldsOf(*cur);
  if (cur == last && f.NextBlock == kNoBlock && f.Offset >= f.Size) {
    // The full last block is written and renewed; the insert goes into the written block.
    auto renewed = blockList.GetLastBlockById(id, true);
    if (!renewed) return Fail(renewed.error());
    auto written = blockList.GetBlockInfoByOffset(last->PreviewBlock, id, Access::kWriter);
    if (!written) return Fail(written.error());
    curRef = std::move(*written);
    cur = curRef.block;
  }
  return insertInBlock(cur, id, time, value, q);
}

Result<int> Velkorn::insertInBlock(const std::shared_ptr<RowBlockT>& block, int64_t id,
                                   int64_t time, const Value& value,
                                   std::span<const uint8_t, 4> q) {
  if (auto st = blockList.GetBlockData(*block); !st) return Fail(st.error());
  auto val = InsertValue(value);
  if (!val) return Fail(val.error());
  const int64_t N = blockList.GetBlockDataSize();
  const int64_t H = N / 2;
  enum class Road { kInserted, kOverwritten, kSplit };
  int result = 0;
  std::shared_ptr<RowBlockT> upper;
  bool rowGoesUp = false;
  Road road = BlocksT::WithLastBlock(*block, [&](RowBlockT& b) {
    if (b.Offset < N) {
      result = b.InsertVal(time, *val, q);
      b.Min = std::min(b.Min, time);
      b.Max = std::max(b.Max, time);
      return Road::kInserted;
    }
    for (int64_t k = 0; k < b.Offset; ++k) {
      RowT& r = b.Rows[static_cast<size_t>(k)];
      if (r.Time > time) break;
      if (r.Time == time) {
        r.Val = *val;
        std::copy(q.begin(), q.end(), r.Q.begin());
        result = 1;
        return Road::kOverwritten;
      }
    }
    // Split: a new block takes rows H..N-1, the block keeps rows 0..H-1. Only the new block is
    // made here; the block itself changes once the new one is on disk.
    upper = RowBlockT::NewEmpty(id, SimpleClass, N);
    upper->PreviewBlock = b.BlockOffset;
    upper->NextBlock = b.NextBlock;
    upper->Delete = 0;
    std::copy(b.Rows.begin() + H, b.Rows.begin() + N, upper->Rows.begin());
    upper->Offset = N - H;
    upper->Min = upper->Rows[0].Time;
    upper->Max = upper->Rows[static_cast<size_t>(N - H - 1)].Time;
    rowGoesUp = time > b.Rows[static_cast<size_t>(H - 1)].Time;
    if (rowGoesUp) {
      upper->InsertVal(time, *val, q);
      upper->Min = std::min(upper->Min, time);
    }
    return Road::kSplit;
  });
  if (road != Road::kSplit) {
    if (auto st = blockList.MarkChanged(*block); !st) return Fail(st.error());
    // The first block of a series may have changed: the retention's copy of it is stale.
    (void)blockList.FirstBlocks().Delete(id);
    return result;
  }
  // Order on disk: the upper half first (written and linked), then the lower half at once. A kill
  // between the two leaves the old full block beside the upper half; the repair then keeps the
  // copy of the overlap that the upper half holds. A failed placement changes nothing.
  const int64_t lowerAt = upper->PreviewBlock, oldNext = upper->NextBlock;
  if (auto st = blockList.InsertBlock(*upper, id); !st) {
    if (upper->BlockOffset != kNoBlock) {
      // Written but not wholly linked: taken out of the chain again as far as the file lets us,
      // so that the chain never holds both copies of the upper rows.
      (void)blockList.SetLink(lowerAt, id, kNextField, oldNext);
      if (oldNext != kNoBlock) (void)blockList.SetLink(oldNext, id, kPreviewField, lowerAt);
      (void)blockList.FreeBlockAt(upper->BlockOffset);
    }
    return Fail(st.error());
  }
  BlocksT::WithLastBlock(*block, [&](RowBlockT& b) {
    std::fill(b.Rows.begin() + H, b.Rows.begin() + N, RowT{});
    b.Offset = H;
    b.Max = b.Rows[static_cast<size_t>(H - 1)].Time;
    b.NextBlock = upper->BlockOffset;
    if (!rowGoesUp) {
      b.InsertVal(time, *val, q);
      b.Min = std::min(b.Min, time);
    }
    return 0;
  });
  if (auto st = blockList.WriteNow(*block); !st) {
    // Both halves are linked and in memory: the lower half reaches the file later.
    LOG_ERROR("write of block " + std::to_string(upper->PreviewBlock) + ": " +
              st.error().Message());
    (void)blockList.MarkChanged(*block);
  }
  (void)blockList.FirstBlocks().Delete(id);
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::BaseBlockDataCorrupt);
  if (auto st = SplitRunIfFull(*idx, idx->CountInsertedBlock(upper->BlockOffset, time)); !st) {
    return Fail(st.error());
  }
  return 0;
}

Status Velkorn::insertBetweenBlock(const std::shared_ptr<RowBlockT>& block,
                                   const std::shared_ptr<RowBlockT>& next, int64_t id, int64_t time,
                                   const Value& value, std::span<const uint8_t, 4> q) {
  Fields f = FieldsOf(*block);
  Fields nf = FieldsOf(*next);
  auto val = InsertValue(value);
  if (!val) return Fail(val.error());
  auto nb = OneRowBlock(id, f.Class, blockList.GetBlockDataSize(), time, *val, q);
  nb->PreviewBlock = f.BlockOffset;
  nb->NextBlock = nf.BlockOffset;
  if (auto st = blockList.InsertBlock(*nb, id); !st) return st;
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::BaseBlockDataCorrupt);
  return SplitRunIfFull(*idx, idx->CountInsertedBlock(nb->BlockOffset, time));
}

ChainReaderT Velkorn::ChainOf(int64_t id) {
  ChainReaderT chain;
  if (auto s = blockList.Catalog().Load(id).value_or(std::nullopt))
    chain.blob = s->Class == BlobClass;
  chain.header = [this, id](int64_t at) { return blockList.ReadHeader(at, id); };
  return chain;
}

Status Velkorn::SplitRunIfFull(BlockIndexT& index, std::optional<size_t> run) {
  if (!run) return {};
  return index.SplitRun(*run, ChainOf(index.Id));
}

Status Velkorn::insertFirstBlock(const std::shared_ptr<RowBlockT>& first, int64_t id, int64_t time,
                                 const Value& value, std::span<const uint8_t, 4> q) {
  Fields f = FieldsOf(*first);
  auto val = InsertValue(value);
  if (!val) return Fail(val.error());
  auto nb = OneRowBlock(id, f.Class, blockList.GetBlockDataSize(), time, *val, q);
  nb->PreviewBlock = kNoBlock;
  nb->NextBlock = f.BlockOffset;
  if (auto st = blockList.InsertBlock(*nb, id); !st) return st;
  (void)blockList.FirstBlocks().Delete(id);
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::BaseBlockDataCorrupt);
  return SplitRunIfFull(*idx, idx->CountFirstBlock(nb->BlockOffset, time));
}

}  // namespace korvald::velkorn
