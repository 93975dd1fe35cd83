// The delete path of an open base: rows in a time range, blob records, whole series. Each call
// runs under the base write lock and holds the series' last block for its whole run, so that the
// last block, which appends change under its lock, is never changed half-way for a reader or for
// auto-save.
#include <optional>

#include "Velkorn/blocks.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

// Runs fn on a block: directly when it is the live last block (held by the caller), else under
// its own lock.
template <typename Fn>
auto OnBlock(const RowBlockT* held, RowBlockT& b, Fn fn) -> decltype(fn(b)) {
  if (&b == held) return fn(b);
  std::lock_guard lk(b.mx);
  return fn(b);
}

// Holds a series' last block, when it has one, for the length of a delete.
struct HeldLast {
  HeldLast(BlocksT& bl, int64_t id) : block(bl.LastBlocks().Load(id)) {
    if (block) lock.emplace(bl, block);
  }
  std::shared_ptr<RowBlockT> block;
  std::optional<BlocksT::LastBlockLock> lock;
};

}  // namespace

Result<int64_t> Velkorn::DelRows(int64_t id, int64_t timeStart, int64_t timeEnd) {
  std::lock_guard base(blockList.WriteLock());
  if (closed_.load()) return Fail(cust_error::BaseNotOpened);
  auto idx = blockList.Index().Load(id);
  if (!idx) return Fail(cust_error::DataRecNotFound);
  const BlockIndexData data = idx->Snapshot();
  int64_t pos = GetIndexBlockByTime(data, timeStart);
  if (pos == kNoBlock) return Fail(cust_error::DataRecNotFound);
  HeldLast last(blockList, id);
  const RowBlockT* held = last.block.get();

  int64_t deleted = 0;
  auto done = [&]() {
    // The first block may have changed: retention reads it again.
    if (deleted > 0) (void)blockList.FirstBlocks().Delete(id);
  };
  auto data_size = blockList.DataSize();
  if (!data_size) return Fail(data_size.error());
  const int64_t max_steps = *data_size / blockList.GetBlockSize() + 1;
  for (int64_t steps = 0; pos != kNoBlock; ++steps) {
    if (steps > max_steps) {
      done();
      return Fail(Error(cust_error::BaseBlockDataCorrupt)
                      .WithContext("chain of series " + std::to_string(id)));
    }
    auto ref = blockList.GetBlockInfoByOffset(pos, id, Access::kWriter);
    if (!ref) {
      done();
      return Fail(ref.error());
    }
    std::shared_ptr<RowBlockT> b = ref->block;
    const BlockHeader h = OnBlock(held, *b, [](RowBlockT& x) { return x.Header(); });
    if (OnBlock(held, *b, [](RowBlockT& x) { return x.BlockOffset; }) == kNoBlock) {
      done();
      return Fail(cust_error::DataRecNotFound);
    }
    if (h.Class == BlobClass) {
      // The series' empty last block holds no record and is never removed here.
      if (h.Offset == 0 || h.Min > timeEnd) break;
      if (h.Min < timeStart) {
        pos = h.NextBlock;
        continue;
      }
      auto next = blockList.DelSelectBlock(*b, *idx, 1, true);
      if (!next) {
        done();
        return Fail(next.error());
      }
      ++deleted;  // DelSelectBlock counted the record off the index
      pos = *next;
      continue;
    }
    if (h.Class != SimpleClass) {
      done();
      return Fail(Error::Plain("invalid series class"));
    }
    if (auto st = blockList.GetBlockData(*b); !st) {
      done();
      return Fail(st.error());
    }
    bool stop = false;
    for (;;) {
      // The first row of the block in the window; a row after it ends the whole deletion.
      std::optional<int64_t> t = OnBlock(held, *b, [&](RowBlockT& x) -> std::optional<int64_t> {
        for (int64_t k = 0; k < x.Offset; ++k) {
          const int64_t rt = x.Rows[static_cast<size_t>(k)].Time;
          if (rt >= timeStart) return rt;
        }
        return std::nullopt;
      });
      if (!t) break;
      if (*t > timeEnd) {
        stop = true;
        break;
      }
      if (auto st = DelRowInBlock(*b, *t, *idx); !st) {
        done();
        return Fail(st.error());
      }
      ++deleted;
      {
        std::lock_guard il(idx->mx);
        --idx->RowCount;
      }
      if (OnBlock(held, *b, [](RowBlockT& x) { return x.Delete != 0; })) break;  // freed
    }
    if (stop) break;
    // A freed block lost its links: go on with the block that followed it.
    const bool freed = OnBlock(held, *b, [](RowBlockT& x) { return x.Delete != 0; });
    pos = freed ? h.NextBlock : OnBlock(held, *b, [](RowBlockT& x) { return x.NextBlock; });
  }
  done();
  return deleted;
}

Status Velkorn::DelRowInBlock(RowBlockT& block, int64_t time, BlockIndexT& index) {
  if (auto st = blockList.GetBlockData(block); !st) return st;
  const bool isLast = blockList.LastBlocks().Load(block.Id).get() == &block;
  const RowBlockT* held = isLast ? &block : nullptr;
  struct Outcome {
    bool found = false;
    int64_t rows = 0;
    int64_t min = kEmptyMin, max = kEmptyMax, prev = kNoBlock;
  };
  Outcome o = OnBlock(held, block, [&](RowBlockT& b) {
    Outcome r;
    int64_t k = 0;
    while (k < b.Offset && b.Rows[static_cast<size_t>(k)].Time != time) ++k;
    if (k == b.Offset) return r;
    r.found = true;
    for (int64_t j = k + 1; j < b.Offset; ++j) {
      b.Rows[static_cast<size_t>(j - 1)] = b.Rows[static_cast<size_t>(j)];
    }
    --b.Offset;
    b.Rows[static_cast<size_t>(b.Offset)] = RowT{};
    // Narrowed to the rows left, so that reads judging a block by its span never stop at a
    // block without rows in their window. A block about to be freed keeps its span: the index
    // upkeep finds it by it.
    if (b.Offset > 0) {
      b.Min = b.Rows[0].Time;
      b.Max = b.Rows[static_cast<size_t>(b.Offset - 1)].Time;
    } else if (isLast) {
      b.Min = kEmptyMin;
      b.Max = kEmptyMax;
    }
    r.rows = b.Offset;
    r.min = b.Min;
    r.max = b.Max;
    r.prev = b.PreviewBlock;
    return r;
  });
  if (!o.found) return Fail(cust_error::DataRecNotFound);
  if (auto st = blockList.MarkChanged(block); !st) return st;

  int64_t idxMin, idxMax;
  {
    std::lock_guard il(index.mx);
    idxMin = index.Min;
    idxMax = index.Max;
  }
  // The newest time left once a block before the newest row's is all that remains.
  auto maxBefore = [&](int64_t prev) -> Result<int64_t> {
    if (prev == kNoBlock) return kEmptyMax;
    auto ref = blockList.GetBlockInfoByOffset(prev, block.Id, Access::kWriter);
    if (!ref) return Fail(ref.error());
    return OnBlock(held, **ref, [](RowBlockT& x) { return x.Offset == 0 ? kEmptyMax : x.Max; });
  };

  if (o.rows == 0 && !isLast) {
    if (auto r = blockList.DelSelectBlock(block, index, 0, true); !r) return Fail(r.error());
    if (time == idxMax) {
      auto m = maxBefore(o.prev);
      if (!m) return Fail(m.error());
      std::lock_guard il(index.mx);
      index.Max = *m;
    }
    return {};
  }
  if (o.rows == 0) {
    // The series' last block stays as its empty last block.
    auto m = time == idxMax ? maxBefore(o.prev) : Result<int64_t>(idxMax);
    if (!m) return Fail(m.error());
    std::lock_guard il(index.mx);
    index.Max = *m;
    if (index.Max == kEmptyMax) {  // no row left in the series
      index.Min = kEmptyMin;
      for (auto& s : index.subIndex) {
        s.Min = kEmptyMin;
        s.Max = kEmptyMax;
      }
    }
    return {};
  }
  std::lock_guard il(index.mx);
  if (time == idxMin) {
    index.Min = o.min;
    if (!index.subIndex.empty()) index.subIndex.front().Min = o.min;
  }
  if (time == idxMax) {
    index.Max = o.max;
    if (!index.subIndex.empty()) index.subIndex.back().Max = o.max;
  }
  return {};
}

Status Velkorn::DelSeries(int64_t id) {
  std::lock_guard base(blockList.WriteLock());
  if (closed_.load()) return Fail(cust_error::BaseNotOpened);
  if (auto idx = blockList.Index().Load(id)) {
    HeldLast last(blockList, id);
    auto data_size = blockList.DataSize();
    if (!data_size) return Fail(data_size.error());
    const int64_t max_steps = *data_size / blockList.GetBlockSize() + 1;
    int64_t pos = idx->Snapshot().S;
    for (int64_t steps = 0; pos != kNoBlock; ++steps) {
      if (steps > max_steps) {
        return Fail(Error(cust_error::BaseBlockDataCorrupt)
                        .WithContext("chain of series " + std::to_string(id)));
      }
      auto ref = blockList.GetBlockInfoByOffset(pos, id, Access::kWriter);
      if (!ref) return Fail(ref.error());
      std::shared_ptr<RowBlockT> b = ref->block;
      const int64_t rows = OnBlock(last.block.get(), *b, [](RowBlockT& x) { return x.Offset; });
      auto next = blockList.DelSelectBlock(*b, *idx, rows, true);
      if (!next) return Fail(next.error());
      pos = *next;
    }
    // A last block that never reached the chain (its placement failed) goes as well.
    if (last.block && last.block->Delete == 0 && blockList.LastBlocks().Load(id) == last.block) {
      if (auto st = blockList.MarkAsDelBlock(*last.block); !st) return st;
    }
    (void)blockList.LastBlocks().Delete(id);
    if (auto st = blockList.Index().Delete(id); !st) return st;
    // Most series never had their first block judged by retention: no entry is the usual case.
    (void)blockList.FirstBlocks().Delete(id);
  }
  return blockList.Catalog().Delete(id);
}

}  // namespace korvald::velkorn
