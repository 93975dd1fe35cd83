// Appends through the engine (rows/s) for 1, 1 000 and 100 000 series written round-robin, with 1
// and 8 writer threads, batches of 1000 rows through AddBatch (also with every series' first block
// placed before timing, with and without auto-save), a steady ingest with and without auto-save,
// one auto-save pass, and the open and close time of a base with 100 000 series (with the heap it
// holds per series while open). Bases are "fs_mp" files under the test root. The 100 000-series
// cases use 20 rows per block, so that their last blocks fit in memory on a small machine; the
// others use the default 200.
//
// Writers share one clock, so with several threads a row may arrive slightly after a later one
// of its series and take the insert path, as concurrent clients do.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "Velkorn/auto_save.h"
#include "engine_base.h"

namespace korvald::velkorn {
namespace {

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

// Bytes this process has handed to write calls so far (/proc/self/io "wchar"), 0 when unknown.
int64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// CPU time of the whole process so far (every thread), in seconds.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& v) { return static_cast<double>(v.tv_sec) + v.tv_usec * 1e-6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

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

// A base whose every series has its first block placed (one untimed row each), taking batches
// of 1000 rows round-robin with the values as 8-byte runs, as the TCP packets carry them.
struct PlacedIngest {
  static constexpr int64_t kBatch = 1000;
  PlacedIngest(int64_t n, bool autoSave) : series(n), b(n, 200, autoSave) {
    RoundRobin first(series, 0, series, true);
    b.db->AddBatch(first);
    t = series;
  }
  void Batch() {
    RoundRobin rows(series, t, kBatch, true);
    b.db->AddBatch(rows);
    t += kBatch;
  }
  // The same batch as rows that stay valid for the call (AddRows, as the TCP batch write).
  void Rows() {
    rows_.resize(kBatch);
    raw_.resize(kBatch);
    for (int64_t k = 0; k < kBatch; ++k, ++t) {
      raw_[k] = std::bit_cast<std::array<uint8_t, 8>>(1.5 * static_cast<double>(t));
      rows_[k] = Velkorn::BatchRowT{t % series + 1, t, nullptr, q_.data(), raw_[k]};
    }
    b.db->AddRows(rows_, [](const cust_error::Status& st) { return st.has_value(); });
  }
  int64_t series;
  Base b;
  int64_t t = 0;

 private:
  std::vector<Velkorn::BatchRowT> rows_;
  std::vector<std::array<uint8_t, 8>> raw_;
  std::array<uint8_t, 4> q_{};
};

// As BM_AppendBatch on a PlacedIngest: the steady state of a long ingest, where only full blocks
// are written and renewed (one block in 200 rows), with and without auto-save (age and period
// 1 s). As fast as it goes, every block fills long before it is a second old, so auto-save finds
// nothing to write here (BM_AutoSaveSteady shows what it writes).
void BM_AppendBatchPlaced(benchmark::State& state) {
  PlacedIngest in(state.range(0), state.range(1) != 0);
  const int64_t written = WrittenBytes();
  for (auto _ : state) in.Batch();
  state.SetItemsProcessed(state.iterations() * PlacedIngest::kBatch);
  // Full blocks written out, and the blocks placed after them.
  state.counters["written"] = benchmark::Counter(static_cast<double>(WrittenBytes() - written),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendBatchPlaced)
    ->ArgsProduct({{100, 10000}, {0, 1}})
    ->ArgNames({"series", "autosave"})
    ->UseRealTime();

// As BM_AppendBatchPlaced without auto-save, through AddRows (the rows as one span, as the TCP
// batch write gives them).
void BM_AppendRowsPlaced(benchmark::State& state) {
  PlacedIngest in(state.range(0), false);
  for (auto _ : state) in.Rows();
  state.SetItemsProcessed(state.iterations() * PlacedIngest::kBatch);
}
BENCHMARK(BM_AppendRowsPlaced)->Arg(100)->Arg(10000)->Arg(100000)->UseRealTime();

// A steady ingest of 100 000 rows a second (a batch of 1000 rows every 10 ms) for 6 s, with and
// without auto-save (age and period 1 s): the CPU time of the whole process per row (the
// auto-save thread's too) and the bytes written per row. 100 series take 1000 rows a second each
// and fill a block in 0.2 s, so auto-save finds nothing old enough; 10 000 series take 10 rows a
// second each and keep a block for 20 s, which auto-save writes about every 2 s.
void BM_AutoSaveSteady(benchmark::State& state) {
  PlacedIngest in(state.range(0), state.range(1) != 0);
  const int64_t written = WrittenBytes();
  const double cpu = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  int64_t batches = 0;
  for (auto _ : state) {
    in.Batch();
    ++batches;
    std::this_thread::sleep_until(start + batches * std::chrono::milliseconds(10));
  }
  const double rows = static_cast<double>(batches * PlacedIngest::kBatch);
  state.counters["cpu_ns_per_row"] = (ProcessCpuSeconds() - cpu) * 1e9 / rows;
  state.counters["written_per_row"] = static_cast<double>(WrittenBytes() - written) / rows;
}
BENCHMARK(BM_AutoSaveSteady)
    ->ArgsProduct({{100, 10000}, {0, 1}})
    ->ArgNames({"series", "autosave"})
    ->Iterations(600)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One auto-save pass over a base whose every series has changed its last block: the blocks
// written per pass, and the time the pass takes (its cost per period).
void BM_AutoSavePass(benchmark::State& state) {
  const int64_t series = state.range(0);
  Base b(series, 200);
  int64_t t = 0;
  int64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RoundRobin rows(series, t, series, true);
    b.db->AddBatch(rows);
    t += series;
    state.ResumeTiming();
    written += SaveOlderBlocks(b.db->GetBlockList(), 0, std::numeric_limits<int64_t>::max());
  }
  state.SetItemsProcessed(written);
  state.counters["blocks_per_pass"] =
      benchmark::Counter(static_cast<double>(written) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AutoSavePass)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Open and close of a closed base whose 100 000 series hold one row each, and the heap the open
// base holds per series (allocated bytes in use, open against closed).
void BM_OpenClose(benchmark::State& state) {
  Base b(state.range(0), 20);
  const std::array<uint8_t, 4> q{};
  for (int64_t id = 1; id <= state.range(0); ++id) {
    if (!b.db->Add(id, 1, tamv_types::Value(1.0), q)) std::abort();
  }
  b.Close();
  double perSeries = 0;
  for (auto _ : state) {
    const size_t closed = mallinfo2().uordblks;
    b.Reopen();
    state.PauseTiming();
    perSeries = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(closed)) /
                static_cast<double>(state.range(0));
    state.ResumeTiming();
    b.Close();
  }
  state.counters["heap_per_series"] = perSeries;
}
BENCHMARK(BM_OpenClose)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace korvald::velkorn
