// Reads of one series of 1 000 000 rows (200 rows per block, 5000 blocks, data file in memory):
// range reads by pointer with a block cache that holds every block (warm) and with the smallest
// cache (cold: every block's header and rows are read from the data file again), the aggregate
// read over the whole series, and a thinned read of the whole series to about 1000 points (by
// time, and by direction forward and backward); the maximum alone over 1 000 000 rows with the
// block bounds the writer kept and without (every block read and its bounds put again), and over
// 100 series of 20 000 rows. Then the reads of one request per tag on an "fs_mp" base of 100 000
// tags x 20 rows as the TCP read commands make them (the boundary, every row by a direction read,
// the maximum, the last value), each pass over every tag, the first pass and the passes after it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/append_row.h"
#include "Velkorn/blocks.h"
#include "Velkorn/math_select/range_for_math.h"
#include "Velkorn/read_dpi.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_window.h"
#include "Velkorn/series_types.h"
#include "base_fs/fs.h"
#include "engine_base.h"
#include "testing/test_dir.h"

namespace korvald::velkorn {
namespace {

constexpr int64_t kRows = 200;
constexpr int64_t kSeriesRows = 1000000;

struct Series {
  explicit Series(int64_t cache_slots, int64_t series = 1, int64_t rows = kSeriesRows) {
    static std::atomic<int> seq{0};
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(10); });
    opts.fs_type = "mem_fs";
    opts.path = dir.str();
    opts.name = "rb" + std::to_string(seq++);
    opts.size_limit = int64_t{1} << 34;
    opts.read_cache_size = cache_slots;
    base_fs::BaseInterface d{nullptr,  BlockSizeFor(kRows), opts.path, opts.name, false,
                             "mem_fs", opts.size_limit};
    auto fs = base_fs::OpenFile(d);
    (void)(*fs)->WriteAt(GenerateInfoBlock(kRows, 0), 0);
    bl.SetBlockSize(kRows);
    if (!bl.Open(base_fs::BasePrefix(opts.path, opts.name), opts)) std::abort();
    std::lock_guard lk(bl.WriteLock());
    for (int64_t id = 1; id <= series; ++id) {
      SeriesT s;
      s.Id = id;
      s.Type = LREAL;
      (void)bl.Catalog().Add(s);
      (void)bl.AddNewBlockIndex(id, true);
    }
    for (int64_t t = 0; t < rows; t += kRows) {
      for (int64_t id = 1; id <= series; ++id) FillBlock(id, t);
    }
  }
  ~Series() { (void)bl.Close(); }

  // Fills the last block with rows t .. t + kRows - 1 and renews it. REQUIRES: base write lock.
  void FillBlock(int64_t id, int64_t t) {
    auto last = bl.LastBlocks().Load(id);
    BlocksT::LastBlockLock lock(bl, last);
    auto idx = bl.Index().Load(id);
    const uint8_t q[4] = {0, 0, 0, 0xc0};
    const int64_t now = NowSeconds();
    for (int64_t i = 0; i < kRows; ++i) {
      PutLastRow(*last, t + i, conv.Float64ToBinSlice(static_cast<double>((t + i) % 977)), q);
      NoteRowInBlock(*last, t + i, now);
      std::lock_guard il(idx->mx);
      NoteRowInIndex(*idx, t + i, last->BlockOffset, true);
    }
    if (!bl.GetLastBlockById(id, true)) std::abort();
  }

  korvald::testing::TestDir dir{"bench-read"};
  BlocksOptions opts;
  BlocksT bl;
  tamv_types::ConvertT conv = tamv_types::NewConvert(tamv_types::ByteOrder::kBigEndian);
};

// Pointer reads of 10000 rows at windows spread over the series.
void RangeRead(benchmark::State& state, int64_t slots) {
  Series s(slots);
  const Converter lreal = s.conv.GetConverter(LREAL);
  int64_t k = 0, rows = 0;
  for (auto _ : state) {
    const int64_t min = (k * 370003) % (kSeriesRows - 10000);
    auto r =
        GetRangeDirection(s.bl, Resolved(s.bl, 1), min, kSeriesRows, 10000, toMax, lreal, 0, {});
    if (!r) std::abort();
    rows += static_cast<int64_t>(r->Recs->size());
    PutRecs(std::move(*r->Recs));
    ++k;
  }
  state.SetItemsProcessed(rows);
}

void BM_RangeReadWarm(benchmark::State& state) { RangeRead(state, 6000); }
void BM_RangeReadCold(benchmark::State& state) { RangeRead(state, 8); }

void BM_AggregateMillionRows(benchmark::State& state) {
  Series s(6000);
  using namespace math_select;
  for (auto _ : state) {
    auto m = GetRangeForMath(s.bl, s.conv, Resolved(s.bl, 1), 0, kSeriesRows - 1,
                             MinA | MaxA | IntegralA | WorkTimeA, {});
    if (!m) std::abort();
    benchmark::DoNotOptimize(m->size());
  }
  state.SetItemsProcessed(state.iterations() * kSeriesRows);
}

// The maximum alone: the typed path of the 64-bit types.
void BM_MaxMillionRows(benchmark::State& state) {
  Series s(6000);
  using namespace math_select;
  for (auto _ : state) {
    auto m = GetRangeForMath(s.bl, s.conv, Resolved(s.bl, 1), 0, kSeriesRows - 1, MaxA, {});
    if (!m) std::abort();
    benchmark::DoNotOptimize(m->size());
  }
  state.SetItemsProcessed(state.iterations() * kSeriesRows);
}

void BM_ThinnedMillionRowsTo1000(benchmark::State& state) {
  Series s(6000);
  const Converter lreal = s.conv.GetConverter(LREAL);
  size_t points = 0;
  for (auto _ : state) {
    auto r = GetRange(s.bl, Resolved(s.bl, 1), 0, kSeriesRows - 1, lreal, 1000, false, {});
    if (!r) std::abort();
    points = r->Recs->size();
    PutRecs(std::move(*r->Recs));
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetItemsProcessed(state.iterations() * kSeriesRows);
}

// The thinned read of the whole series to about 1000 points from its last block backward, and the
// same read forward, both through the direction read (code 25 with a dpi).
void ThinnedDirection(benchmark::State& state, int direction) {
  Series s(6000);
  const Converter lreal = s.conv.GetConverter(LREAL);
  size_t points = 0;
  for (auto _ : state) {
    auto r = GetRangeDirection(s.bl, Resolved(s.bl, 1), 0, kSeriesRows - 1, 10000, direction, lreal,
                               1000, {});
    if (!r) std::abort();
    points = r->Recs->size();
    PutRecs(std::move(*r->Recs));
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetItemsProcessed(state.iterations() * kSeriesRows);
}
void BM_ThinnedForwardTo1000(benchmark::State& state) { ThinnedDirection(state, toMax); }
void BM_ThinnedBackwardTo1000(benchmark::State& state) { ThinnedDirection(state, toMin); }

// Every block read again: the bounds are dropped before each read.
void BM_MaxMillionRowsNoBounds(benchmark::State& state) {
  Series s(6000);
  using namespace math_select;
  for (auto _ : state) {
    state.PauseTiming();
    s.bl.Bounds().Clear();
    state.ResumeTiming();
    auto m = GetRangeForMath(s.bl, s.conv, Resolved(s.bl, 1), 0, kSeriesRows - 1, MaxA, {});
    if (!m) std::abort();
    benchmark::DoNotOptimize(m->size());
  }
  state.SetItemsProcessed(state.iterations() * kSeriesRows);
}

// The maximum of each of 100 series of 20 000 rows, one after the other.
void BM_Max100Series(benchmark::State& state) {
  constexpr int64_t kSeries = 100, kEach = 20000;
  Series s(100, kSeries, kEach);
  using namespace math_select;
  for (auto _ : state) {
    for (int64_t id = 1; id <= kSeries; ++id) {
      auto m = GetRangeForMath(s.bl, s.conv, Resolved(s.bl, id), 0, kEach - 1, MaxA, {});
      if (!m) std::abort();
      benchmark::DoNotOptimize(m->size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeries * kEach);
}

// One request per tag over a base of 100 000 tags x 20 rows (200 rows per block: every tag's rows
// in its last block), as the read commands make them: 0 the boundary (code 21: index and the
// pointer of the newest row), 1 every row by a direction read (code 25), 2 the maximum (code 31),
// 3 the last value (code 33). Each iteration is one pass over every tag.
void BM_PerTagReads(benchmark::State& state) {
  constexpr int64_t kTags = 100000, kEach = 20;
  static std::unique_ptr<Base> base;
  if (!base) {
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(10); });
    base = std::make_unique<Base>(kTags, 200);
    RoundRobin rows(kTags, 0, kTags * kEach, true);
    base->db->AddBatch(rows);
  }
  Velkorn& db = *base->db;
  std::vector<uint8_t> stored;
  int64_t got = 0;
  for (auto _ : state) {
    for (int64_t id = 1; id <= kTags; ++id) {
      switch (state.range(0)) {
        case 0: {
          auto idx = db.GetVar(id);
          if (!idx) std::abort();
          auto p = db.GetCP(id, idx->Snapshot().Max);
          if (!p) std::abort();
          got += p->Row;
          break;
        }
        case 1: {
          auto s = db.FindSeries(id);
          if (!s || !s->known) std::abort();
          auto w = db.ReadWindowDirection(*s, std::numeric_limits<int64_t>::min(),
                                          std::numeric_limits<int64_t>::max(), 10000, toMax, s->cls,
                                          {}, 0, {}, stored);
          if (!w || !w->stored) {
            state.SkipWithError(w ? "not served" : w.error().Message().c_str());
            return;
          }
          got += w->stored->rows;
          break;
        }
        case 2: {
          auto s = db.FindSeries(id);
          if (!s) std::abort();
          auto m = db.GetRangeForMath(*s, 0, kTags * kEach, math_select::MaxA, {});
          if (!m) {
            state.SkipWithError(m.error().Message().c_str());
            return;
          }
          got += static_cast<int64_t>(m->size());
          break;
        }
        default: {
          auto s = db.FindSeries(id);
          if (!s) std::abort();
          auto r = db.GetLastValue(*s, {});
          if (!r) {
            state.SkipWithError(r.error().Message().c_str());
            return;
          }
          got += r->Time;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(got);
  state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK(BM_PerTagReads)
    ->DenseRange(0, 3)
    ->ArgName("read")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RangeReadWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeReadCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AggregateMillionRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaxMillionRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaxMillionRowsNoBounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Max100Series)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThinnedMillionRowsTo1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThinnedForwardTo1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThinnedBackwardTo1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvald::velkorn
