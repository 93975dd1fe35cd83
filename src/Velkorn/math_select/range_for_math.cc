#include "Velkorn/math_select/range_for_math.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/block_bounds.h"
#include "Velkorn/block_index.h"
#include "Velkorn/math_select/calculators.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn::math_select {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

struct Named {
  std::string name;
  std::unique_ptr<Calc> calc;
};

MathMap calcReturn(const std::vector<Named>& calcs) {
  MathMap out;
  for (const auto& c : calcs) {
    CalcResult r = c.calc->Result();
    if (auto* m = std::get_if<MathMap>(&r)) {
      for (auto& [k, v] : *m) out[k] = v;
    } else {
      out[c.name] = std::get<MathValue>(r);
    }
  }
  return out;
}

}  // namespace

Result<MathMap> GetRangeForMath(BlocksT& bl, const tamv_types::ConvertT& conv, const ReadSeriesT& s,
                                int64_t min, int64_t max, int64_t algorithm,
                                const ReadCancel& cancel) {
  ReadDeadline dl(cancel);
  if (!s.known) return Fail(cust_error::IncorrectSeriesId);
  const int64_t id = s.id;
  const int64_t type = s.type;
  std::vector<Named> calcs;
  Calc* minCalc = nullptr;
  Calc* maxCalc = nullptr;
  if (algorithm & MinA) {
    calcs.push_back({"min", std::make_unique<MinMaxCalc>(false)});
    minCalc = calcs.back().calc.get();
  }
  if (algorithm & MaxA) {
    calcs.push_back({"max", std::make_unique<MinMaxCalc>(true)});
    maxCalc = calcs.back().calc.get();
  }
  if (algorithm & IntegralA) calcs.push_back({"integral", std::make_unique<IntegralCalc>()});
  if (algorithm & WorkTimeA) calcs.push_back({"work_time", std::make_unique<WorkCalc>()});
  for (auto& c : calcs) {
    if (auto st = c.calc->Init(conv, type, min, max); !st) return Fail(st.error());
  }
  auto feed = [&](const RowT& r) {
    for (auto& c : calcs) c.calc->Next(r);
  };

  auto base = util::LockSharedOrTry(bl.WriteLock());  // no writer, other reads beside
  if (!base) return Fail(cust_error::Error::WouldWait());
  // Under the base write lock the maps do not change: their objects are looked at in place.
  BlockIndexT* idx = bl.HasIndex() ? bl.Index().PeekHeld(id) : nullptr;
  if (!idx) return Fail(Error::NotFound("not index found"));
  RowBlockT* live = bl.LastBlocks().PeekHeld(id);
  const BlockIndexData d = idx->Snapshot();
  if (d.Max < min || max < d.Min) return calcReturn(calcs);

  // Min and max alone take a block that lies wholly inside the window from its bounds
  // (block_bounds.h), and put the bounds of the blocks they read. A window's first rows are
  // taken from bounds only where the rows read would not reach back into the block before (the
  // block starts at min or has none before it), so that every block the read would have read is
  // read. The series' live last block is always read.
  const BoundKind kind = BoundKindOf(type);
  const bool useBounds =
      kind != BoundKind::kNone && !calcs.empty() && (algorithm & (IntegralA | WorkTimeA)) == 0;
  int64_t liveLast = kNoBlock;
  if (useBounds && live) {
    auto lk = util::LockOrTry(live->mx);
    if (!lk) return Fail(cust_error::Error::WouldWait());
    liveLast = live->BlockOffset;
  }

  bool inside = false, after = false;
  // The rows of a block are in time order: those inside the window form one run [i, j), fed
  // after the row before it (when the first inside lies after min) and followed by the row
  // after it.
  auto scanRun = [&](std::span<const RowT> rows) {
    const size_t n = rows.size();
    size_t i = 0;
    while (i < n && rows[i].Time < min) ++i;
    size_t j = i;
    while (j < n && rows[j].Time <= max) ++j;
    if (i < j) {
      if (!inside && rows[i].Time > min && i > 0) feed(rows[i - 1]);
      const std::span<const RowT> run = rows.subspan(i, j - i);
      for (auto& c : calcs) c.calc->NextRows(run);
      inside = true;
    }
    if (j < n && inside && !after) {
      feed(rows[j]);
      after = true;
    }
  };
  auto usable = [&](const BlockBoundsE& e) {
    return e.id == id && e.kind == kind && e.order == conv.Order && e.offset != liveLast &&
           min <= e.min && e.max <= max && (inside || e.first || e.min == min);
  };
  auto feedBounds = [&](const BlockBoundsE& e) {
    RowT r;
    r.Time = e.min;  // inside the window, as every row of the block
    if (minCalc && e.hasLo) {
      r.Val = e.lo;
      minCalc->NextRows(std::span<const RowT>(&r, 1));
    }
    if (maxCalc && e.hasHi) {
      r.Val = e.hi;
      maxCalc->NextRows(std::span<const RowT>(&r, 1));
    }
  };
  std::vector<RowT> pending;  // a first run whose row before lies in the previous block
  for (int64_t pos = GetIndexBlockByTime(d, min); pos != kNoBlock;) {
    if (useBounds) {
      Status late;
      int64_t walked = 0;
      pos = bl.Bounds().Follow(pos, [&](const BlockBoundsE& e) {
        if (!usable(e)) return false;
        // The clock is read at the walk's first block and then at every 64th: it would cost as
        // much as the walk itself.
        if (walked++ % 64 == 0) {
          if (auto st = dl.Check(); !st) {
            late = std::move(st);
            return false;
          }
        }
        feedBounds(e);
        inside = true;
        return true;
      });
      if (!late) return Fail(late.error());
      if (pos == kNoBlock) break;
    }
    if (auto st = dl.Check(); !st) return Fail(st.error());
    std::optional<BlockBoundsE> fill;
    bool stop = false;
    auto want = [&](const BlockSnap& h) {
      if (h.Min <= max) return true;
      stop = true;
      return inside && !after;  // only for the row after the window
    };
    auto scan = [&](const BlockSnap& h, std::span<const RowT> rows) {
      // Bounds only of a block whose header spans its rows exactly, and never of a live last
      // block: one that a renewal beside this read made live after liveLast was taken has no
      // next block yet (block_bounds.h).
      if (useBounds && h.BlockOffset != liveLast && h.NextBlock != kNoBlock && !rows.empty() &&
          rows.front().Time == h.Min && rows.back().Time == h.Max) {
        fill = MakeBounds(type, conv.Order, h.BlockOffset, id, h.NextBlock, h.PreviewBlock, h.Min,
                          h.Max, rows);
      }
      if (stop) {
        if (!rows.empty()) feed(rows[0]);
        return;
      }
      if (!inside && h.PreviewBlock != kNoBlock && !rows.empty() && rows[0].Time > min &&
          rows[0].Time <= max) {
        pending.assign(rows.begin(), rows.end());  // the previous block is read unlocked
        return;
      }
      scanRun(rows);
    };
    auto h = ScanBlock(bl, pos, id, live, want, scan);
    if (!h) return Fail(h.error());
    // A read that must not wait leaves the bounds as they are: it may yet answer WouldWait.
    if (fill && !util::NoWait()) bl.Bounds().Put(*fill);
    if (!pending.empty()) {
      auto prev = SnapLoaded(bl, h->PreviewBlock, id);
      if (!prev) return Fail(prev.error());
      if (prev->Class == SimpleClass && prev->RowCount() > 0) feed(prev->Rows.back());
      scanRun(pending);
      pending.clear();
    }
    if (stop) break;
    pos = h->NextBlock;
  }
  return calcReturn(calcs);
}

}  // namespace korvald::velkorn::math_select

namespace korvald::velkorn {

cust_error::Result<math_select::MathMap> Velkorn::GetRangeForMath(const ReadSeriesT& s, int64_t min,
                                                                  int64_t max, int64_t algorithm,
                                                                  const ReadCancel& cancel) {
  return math_select::GetRangeForMath(blockList, conv_, s, min, max, algorithm, cancel);
}

}  // namespace korvald::velkorn
