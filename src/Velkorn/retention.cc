// Retention of an open base: the worker that takes series handed over by appends, and the step
// that drops a series' oldest block once the newest row is more than the life time after that
// block's last row (for a blob series, after the oldest record).
#include <algorithm>
#include <optional>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/blocks.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/looping_queue.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

// Whether b - a is larger than limit, without overflowing.
bool SpanExceeds(int64_t a, int64_t b, int64_t limit) {
  int64_t d;
  if (__builtin_sub_overflow(b, a, &d)) return b > a;
  return d > limit;
}

}  // namespace

void Velkorn::SetBaseLooping(const LoopingT& looping) {
  LoopingT l = looping;
  // A record that was not prepared carries its life time only as text.
  if (l.Type == LoopingByTime && l.LifeTime.count() == 0 && !l.Lt.empty()) {
    if (auto d = util::ParseDuration(l.Lt)) l.LifeTime = *d;
  }
  std::lock_guard lk(looping_mx_);
  baseLooping_ = std::move(l);
}

LoopingT Velkorn::EffectiveLooping(const LoopingT& series) const {
  if (series.Type != LoopingInherit) return series;
  {
    std::lock_guard lk(looping_mx_);
    if (baseLooping_.Type != LoopingInherit) return baseLooping_;
  }
  return config::Cfg.Looping();
}

void Velkorn::LoopingWorker() {
  // The lock is taken only once an entry has arrived: appends hand over without holding it. The
  // series of a batch's entry are judged under one hold, let go every kSeriesPerHold series so
  // that appends are not held up for a whole batch.
  constexpr size_t kSeriesPerHold = 64;
  while (auto entry = chLooping.Receive()) {
    for (size_t from = 0; from < entry->size(); from += kSeriesPerHold) {
      std::lock_guard base(blockList.WriteLock());
      for (size_t k = from; k < std::min(entry->size(), from + kSeriesPerHold); ++k) {
        const LoopingEntryT& series = (*entry)[k];
        for (int64_t step = 0; step < std::max<int64_t>(series.rows, 1); ++step) {
          if (closed_.load()) break;
          auto dropped = validLooping(*series.index);
          if (!dropped) LOG_ERROR(dropped.error().Message());
          if (!dropped || !*dropped) break;
        }
      }
    }
  }
  LOG_DEBUG("looping worker closed");
}

bool Velkorn::InheritedByTime() const {
  {
    std::lock_guard lk(looping_mx_);
    if (baseLooping_.Type != LoopingInherit) return baseLooping_.Type == LoopingByTime;
  }
  return config::Cfg.Looping().Type == LoopingByTime;
}

bool Velkorn::TypeRetainsByTime(int own, std::optional<bool>& inherited) const {
  // EffectiveLooping(...).Type without copying the catalogue record or the base's setting.
  if (own < 0) return false;  // no catalogue record: nothing to retain
  if (own != LoopingInherit) return own == LoopingByTime;
  if (!inherited) inherited = InheritedByTime();
  return *inherited;
}

bool Velkorn::RetainsByTime(const BlockIndexT& index, std::optional<bool>& inherited) const {
  const auto own = blockList.Catalog().LoadLooping(index.Id).value_or(std::nullopt);
  return TypeRetainsByTime(own ? own->Type : -1, inherited);
}

Result<bool> Velkorn::validLooping(BlockIndexT& index) {
  BlockIndexData d;
  {
    std::lock_guard il(index.mx);
    if (!index.linkSeries) return false;
    d = static_cast<const BlockIndexData&>(index);
  }
  // A series removed or replaced since the hand-over is none of this step's business.
  if (blockList.Index().Load(d.Id).get() != &index) return false;
  auto series = blockList.Catalog().Load(d.Id).value_or(std::nullopt);
  if (!series) return false;
  const LoopingT l = EffectiveLooping(series->Looping);
  if (l.Type != LoopingByTime) return false;
  const int64_t L = l.LifeTime.count();
  if (L <= 0 || d.Min == kEmptyMin || d.Max == kEmptyMax || d.S == kNoBlock) return false;
  if (!SpanExceeds(d.Min, d.Max, L)) return false;

  // The time the oldest block ends with: its last row, or for a blob series the oldest record's
  // own time (a blob block's Max is a byte count).
  const bool blob = series->Class == BlobClass;
  int64_t firstEnd;
  auto cached = blockList.FirstBlocks().Load(d.Id);
  if (cached && cached->min == d.Min && cached->blockOffset == d.S) {
    firstEnd = blob ? cached->min : cached->max;
  } else {
    auto ref = blockList.GetBlockInfoByOffset(d.S, d.Id, Access::kReader);
    if (!ref) return Fail(ref.error());
    BlockHeader h;
    {
      std::lock_guard bl(ref->block->mx);
      h = ref->block->Header();
    }
    blockList.FirstBlocks().Store(d.Id, FirstBlockInfoT{h.Min, h.Max, d.S});
    firstEnd = blob ? h.Min : h.Max;
  }
  if (!SpanExceeds(firstEnd, d.Max, L)) return false;

  // Drop it, holding the series' last block so that it changes under its lock.
  auto last = blockList.LastBlocks().Load(d.Id);
  std::optional<BlocksT::LastBlockLock> lock;
  if (last) lock.emplace(blockList, last);
  auto ref = blockList.GetBlockInfoByOffset(d.S, d.Id, Access::kWriter);
  if (!ref) return Fail(ref.error());
  if (auto st = blockList.DelLastBlock(*ref->block, index); !st) return Fail(st.error());
  (void)blockList.FirstBlocks().Delete(d.Id);
  return true;
}

}  // namespace korvald::velkorn
