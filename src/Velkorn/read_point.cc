#include "Velkorn/read_point.h"

#include <memory>
#include <optional>
#include <utility>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/block_index.h"
#include "Velkorn/chain_walk.h"
#include "Velkorn/read_window.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

Result<RecT> GetValueAtTime(BlocksT& bl, const ReadSeriesT& s, int64_t t, const Converter& conv,
                            bool toRight) {
  auto r = toRight ? GetRangeDirection(bl, s, t, kTimeMax, 2, toMax, conv, 0, ReadCancel{})
                   : GetRangeDirection(bl, s, kTimeMin, t, 2, toMin, conv, 0, ReadCancel{});
  if (!r) return Fail(r.error());
  if (!r->Recs || r->Recs->empty()) {
    if (r->Recs) PutRecs(std::move(*r->Recs));
    return Fail(Error::NotFound("no value available"));
  }
  RecT out = toRight ? r->Recs->front() : r->Recs->back();
  PutRecs(std::move(*r->Recs));
  return out;
}

Result<RecT> GetLastValue(BlocksT& bl, const ReadSeriesT& s, const Converter& conv) {
  const int64_t id = s.id;
  // The block before an empty last block may leave the chain (deletes) while it is read: the
  // last block is looked at again.
  Moves moves;
  std::shared_ptr<RowBlockT> again;
  for (RowBlockT* live = s.last.get();; live = (again = bl.LastBlocks().Load(id)).get()) {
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
    auto b = SnapLoaded(bl, prev, id);
    if (!b) {
      if (moves.Moved(b.error(), at, prev)) continue;
      return Fail(b.error());
    }
    if (!moves.Takes(b->NextBlock, at, prev)) continue;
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
      if (moves.Moved(v.error(), at, prev)) continue;
      return Fail(v.error());
    }
    return std::move(v->rec);
  }
}

namespace {

// One pass of GetCP from the series' index and last block; none when the chain moved under the
// walk, and the pass is made again with both looked up again.
Result<std::optional<RecordPointerT>> PointerForTime(BlocksT& bl, const BlockIndexT* idx,
                                                     RowBlockT* live, int64_t time,
                                                     ChainWalk& walk) {
  using Found = std::optional<RecordPointerT>;
  if (!idx) return Fail(cust_error::SeriesIndexNotFound);
  if (!live) return Fail(Error::Plain("empty data"));
  {
    auto lk = util::LockOrTry(live->mx);
    if (!lk) return Fail(cust_error::Error::WouldWait());
    const RowBlockT& l = *live;
    if (l.Class == SimpleClass && l.Offset > 0 && l.Rows.size() >= static_cast<size_t>(l.Offset)) {
      if (l.PreviewBlock == kNoBlock && time < l.Min) {
        return Found(PointerAt(l.Id, l.BlockOffset, 0));
      }
      if (time >= l.Max) return Found(PointerAt(l.Id, l.BlockOffset, l.Offset - 1));
      if (time >= l.Min) {
        int64_t i = 0;
        while (i < l.Offset - 1 && l.Rows[static_cast<size_t>(i)].Time < time) ++i;
        return Found(PointerAt(l.Id, l.BlockOffset, i));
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
    if (time < h.Min) {
      return Found(PointerAt(h.Id, earlier != kNoBlock ? earlier : h.BlockOffset, 0));
    }
    const bool blob = h.Class == BlobClass;
    if (!(blob && earlierBlob && earlier != kNoBlock && earlierMin == h.Min)) {
      earlier = h.BlockOffset;
      earlierMin = h.Min;
      earlierBlob = blob;
    }
    if (h.Class == SimpleClass) {
      for (int64_t i = 0; i < b.RowCount(); ++i) {
        if (b.Time(i) >= time) return Found(PointerAt(h.Id, h.BlockOffset, i));
      }
    } else if (blob && h.Min == time) {
      return Found(PointerAt(h.Id, earlier, 0));
    }
    if (h.NextBlock == kNoBlock) return Fail(cust_error::SeriesIndexNotFound);
    auto stepped = walk.Step(b, h.NextBlock, n);
    if (!stepped) return Fail(stepped.error());
    if (!*stepped) return Found{};
    std::swap(b, n);
  }
}

}  // namespace

Result<RecordPointerT> GetCP(BlocksT& bl, const ReadSeriesT& s, int64_t time) {
  // A walk the chain moved under starts again from the series' last block and the index; the
  // walk's moves are counted across the passes (chain_walk.h), so that a chain that stands as it
  // is ends them.
  ChainWalk walk(bl, s, toMax);
  auto found = PointerForTime(bl, s.index.get(), s.last.get(), time, walk);
  while (found && !*found) {
    const std::shared_ptr<BlockIndexT> idx = IndexOf(bl, s.id);
    const std::shared_ptr<RowBlockT> live = bl.LastBlocks().Load(s.id);
    found = PointerForTime(bl, idx.get(), live.get(), time, walk);
  }
  if (!found) return Fail(found.error());
  return std::move(**found);
}

// ---- the engine's point reads ----

Result<RecordPointerT> Velkorn::GetCP(const ReadSeriesT& s, int64_t time) {
  return velkorn::GetCP(blockList, s, time);
}

Result<RecordPointerT> Velkorn::GetCP(int64_t id, int64_t time) {
  // The pointer needs no catalogue record: only the series' index and last block.
  ReadSeriesT s;
  s.id = id;
  s.index = IndexOf(blockList, id);
  s.last = blockList.LastBlocks().Load(id);
  return velkorn::GetCP(blockList, s, time);
}

Result<RecT> Velkorn::GetValueAtTime(const ReadSeriesT& s, int64_t t,
                                     const velkorn::Converter& conv, bool toRight) {
  return velkorn::GetValueAtTime(blockList, s, t, conv, toRight);
}

Result<RecT> Velkorn::GetLastValue(const ReadSeriesT& s, const velkorn::Converter& conv) {
  return velkorn::GetLastValue(blockList, s, conv);
}

}  // namespace korvald::velkorn
