// Appends through the engine (rows/s) for 1, 1 000 and 100 000 series written round-robin, with 1
// and 8 writer threads, batches of 1000 rows through AddBatch (also with every series' first block
// placed before timing), and the open and close time of a base with 100 000 series. Bases are
// "fs_mp" files under the test root. The 100 000-series cases use 20 rows per block, so that their
// last blocks fit in memory on a small machine; the others use the default 200.
//
// Writers share one clock, so with several threads a row may arrive slightly after a later one
// of its series and take the insert path, as concurrent clients do.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Velkorn/base.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "Velkorn/velkorn_open.h"
#include "base_fs/fs.h"
#include "testing/test_dir.h"

namespace korvald::velkorn {
namespace {

// A base with `series` series, open.
struct Base {
  Base(int64_t series, int64_t rows) {
    rec.Name = "bench";
    rec.Path = folder.str();
    rec.FsType = "fs_mp";
    rec.DataSize = rows;
    rec.DbSize = "100gb";
    base_fs::BaseInterface d;
    d.BlockSize = BlockSizeFor(rows);
    d.Path = rec.Path;
    d.Name = rec.Name;
    d.FsType = rec.FsType;
    d.Size = int64_t{100} << 30;
    auto fs = base_fs::OpenFile(d);
    if (!fs || !(*fs)->WriteAt(rec.GenerateInfoBlock(), 0) || !(*fs)->Close()) std::abort();
    Reopen();
    for (int64_t id = 1; id <= series; ++id) {
      SeriesT s;
      s.Id = id;
      s.Type = LREAL;
      s.Name = "s" + std::to_string(id);
      if (!db->Series().Add(s)) std::abort();
    }
  }
  void Reopen() {
    if (!Open(rec)) std::abort();
    db = rec.Db();
  }
  void Close() {
    (void)db->Close();
    rec.ClearDb();
    db.reset();
  }
  ~Base() {
    if (db) Close();
  }
  korvald::testing::TestDir folder{"bench-append"};
  BaseT rec;
  std::shared_ptr<Velkorn> db;
};

std::unique_ptr<Base> g_base;
std::atomic<int64_t> g_clock{0};

void BM_Append(benchmark::State& state) {
  const int64_t series = state.range(0);
  if (state.thread_index() == 0) {
    g_base = std::make_unique<Base>(series, series >= 100000 ? 20 : 200);
    g_clock = 0;
  }
  const std::array<uint8_t, 4> q{};
  int64_t n = state.thread_index();
  for (auto _ : state) {
    const int64_t t = g_clock.fetch_add(1, std::memory_order_relaxed);
    auto r = g_base->db->Add(n % series + 1, t, tamv_types::Value(1.5 * static_cast<double>(t)), q);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    n += state.threads();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_base.reset();
}
BENCHMARK(BM_Append)->Arg(1)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Append)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime()->Iterations(400000);

// Rows of a batch: `count` rows round-robin over the series from time `t`, with typed values, or
// with 8-byte runs as the TCP packets carry them.
class RoundRobin : public Velkorn::RowSourceT {
 public:
  RoundRobin(int64_t series, int64_t t, int64_t count, bool bytes = false)
      : series_(series), t_(t), end_(t + count), bytes_(bytes) {}
  bool Next(Velkorn::BatchRowT& row) override {
    if (t_ >= end_) return false;
    row = Velkorn::BatchRowT{t_ % series_ + 1, t_, nullptr, q_.data()};
    if (bytes_) {
      raw_ = std::bit_cast<std::array<uint8_t, 8>>(1.5 * static_cast<double>(t_));
      row.bytes = raw_;
    } else {
      value_ = tamv_types::Value(1.5 * static_cast<double>(t_));
      row.value = &value_;
    }
    ++t_;
    return true;
  }
  bool Stored(const cust_error::Status& st) override { return st.has_value(); }

 private:
  int64_t series_, t_, end_;
  bool bytes_;
  tamv_types::Value value_;
  std::array<uint8_t, 8> raw_{};
  std::array<uint8_t, 4> q_{};
};

// Appends in batches of 1000 rows (AddBatch: one hold of the base write lock a batch), rows/s.
// The first row of each series places its first block inside the timed loop.
void BM_AppendBatch(benchmark::State& state) {
  const int64_t series = state.range(0);
  Base b(series, 200);
  constexpr int64_t kBatch = 1000;
  int64_t t = 0;
  for (auto _ : state) {
    RoundRobin rows(series, t, kBatch);
    b.db->AddBatch(rows);
    t += kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AppendBatch)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();

// As BM_AppendBatch with the values as 8-byte runs, after one untimed row per series has placed
// every first block: the steady state of a long ingest, where only full blocks are written and
// renewed (one block in 200 rows).
void BM_AppendBatchPlaced(benchmark::State& state) {
  const int64_t series = state.range(0);
  Base b(series, 200);
  constexpr int64_t kBatch = 1000;
  RoundRobin first(series, 0, series, true);
  b.db->AddBatch(first);
  int64_t t = series;
  for (auto _ : state) {
    RoundRobin rows(series, t, kBatch, true);
    b.db->AddBatch(rows);
    t += kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AppendBatchPlaced)->Arg(100)->Arg(10000)->UseRealTime();

// Open and close of a closed base whose 100 000 series hold one row each.
void BM_OpenClose(benchmark::State& state) {
  Base b(state.range(0), 20);
  const std::array<uint8_t, 4> q{};
  for (int64_t id = 1; id <= state.range(0); ++id) {
    if (!b.db->Add(id, 1, tamv_types::Value(1.0), q)) std::abort();
  }
  b.Close();
  for (auto _ : state) {
    b.Reopen();
    b.Close();
  }
}
BENCHMARK(BM_OpenClose)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace korvald::velkorn
