#include "Velkorn/math_select/range_for_math.h"

#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "Velkorn/block_index.h"
#include "Velkorn/math_select/calculators.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn::math_select {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;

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

Result<MathMap> GetRangeForMath(BlocksT& bl, const tamv_types::ConvertT& conv, int64_t id,
                                int64_t min, int64_t max, int64_t algorithm,
                                const ReadCancel& cancel) {
  ReadDeadline dl(cancel);
  const auto series = bl.mapSeries ? bl.mapSeries->Load(id) : std::nullopt;
  if (!series) return Fail(cust_error::IncorrectSeriesId);
  std::vector<Named> calcs;
  if (algorithm & MinA) calcs.push_back({"min", std::make_unique<MinMaxCalc>(false)});
  if (algorithm & MaxA) calcs.push_back({"max", std::make_unique<MinMaxCalc>(true)});
  if (algorithm & IntegralA) calcs.push_back({"integral", std::make_unique<IntegralCalc>()});
  if (algorithm & WorkTimeA) calcs.push_back({"work_time", std::make_unique<WorkCalc>()});
  for (auto& c : calcs) {
    if (auto st = c.calc->Init(conv, series->Type, min, max); !st) return Fail(st.error());
  }
  auto feed = [&](const RowT& r) {
    for (auto& c : calcs) c.calc->Next(r);
  };

  std::lock_guard base(bl.blockDBMutex);
  auto idx = bl.mapIndexBlock ? bl.mapIndexBlock->Load(id) : nullptr;
  if (!idx) return Fail(Error::NotFound("not index found"));
  const BlockIndexData d = idx->Snapshot();
  if (d.Max < min || max < d.Min) return calcReturn(calcs);

  bool inside = false, after = false;
  for (int64_t pos = GetIndexBlockByTime(d, min); pos != kNoBlock;) {
    if (auto st = dl.Check(); !st) return Fail(st.error());
    auto h = SnapHeader(bl, pos, id);
    if (!h) return Fail(h.error());
    BlockSnap& b = *h;
    if (b.Min > max) {
      if (inside && !after && b.Class == SimpleClass) {
        if (auto st = LoadSnap(bl, b); !st) return Fail(st.error());
        if (b.RowCount() > 0) feed(b.Rows[0]);
      }
      break;
    }
    pos = b.NextBlock;
    if (b.Class != SimpleClass) continue;
    if (auto st = LoadSnap(bl, b); !st) return Fail(st.error());
    // The rows of a block are in time order: those inside the window form one run [i, j).
    const size_t n = static_cast<size_t>(b.RowCount());
    size_t i = 0;
    while (i < n && b.Rows[i].Time < min) ++i;
    size_t j = i;
    while (j < n && b.Rows[j].Time <= max) ++j;
    if (i < j) {
      if (!inside && b.Rows[i].Time > min) {
        if (i > 0) {
          feed(b.Rows[i - 1]);
        } else if (b.PreviewBlock != kNoBlock) {
          auto prev = SnapLoaded(bl, b.PreviewBlock, id);
          if (!prev) return Fail(prev.error());
          if (prev->Class == SimpleClass && prev->RowCount() > 0) feed(prev->Rows.back());
        }
      }
      const std::span<const RowT> run(b.Rows.data() + i, j - i);
      for (auto& c : calcs) c.calc->NextRows(run);
      inside = true;
    }
    if (j < n && inside && !after) {
      feed(b.Rows[j]);
      after = true;
    }
  }
  return calcReturn(calcs);
}

}  // namespace korvald::velkorn::math_select
