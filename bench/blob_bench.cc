// Blob records through the engine: appends of 1 KB strings to one STRING series (rows/s, MB/s),
// and range reads of them back (rows/s, MB/s), with the default 200 rows per block (a record
// fits one block) and with 20 rows per block (a record spans three blocks). Bases are "fs_mp"
// files under the test root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/read_window.h"
#include "engine_base.h"

namespace korvald::velkorn {
namespace {

constexpr size_t kValue = 1024;

const tamv_types::Value& Text() {
  static const tamv_types::Value v(std::string(kValue, 'x'));
  return v;
}

void BM_BlobAppend(benchmark::State& state) {
  Base base(1, state.range(0), false, STRING);
  const std::array<uint8_t, 4> q{0, 0, 0, 1};
  int64_t t = 0;
  for (auto _ : state) {
    if (!base.db->Add(1, ++t, Text(), q)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kValue));
}
BENCHMARK(BM_BlobAppend)->Arg(200)->Arg(20)->Unit(benchmark::kMicrosecond);

// Reads the 10 000 records of a series forward, as many times as the benchmark runs.
void BM_BlobRangeRead(benchmark::State& state) {
  config::Cfg.Update(
      [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
  Base base(1, state.range(0), false, STRING);
  const std::array<uint8_t, 4> q{0, 0, 0, 1};
  constexpr int64_t kRecords = 10000;
  for (int64_t t = 1; t <= kRecords; ++t) {
    if (!base.db->Add(1, t, Text(), q)) std::abort();
  }
  const Converter conv = base.db->Converter().GetConverter(STRING);
  for (auto _ : state) {
    auto r =
        GetRangeDirection(base.db->GetBlockList(), Resolved(base.db->GetBlockList(), 1),
                          std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                          kRecords, toMax, conv, 0, ReadCancel{});
    if (!r || !r->Recs || static_cast<int64_t>(r->Recs->size()) != kRecords) std::abort();
    benchmark::DoNotOptimize(r->Recs->data());
    PutRecs(std::move(*r->Recs));
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * static_cast<int64_t>(kValue));
}
BENCHMARK(BM_BlobRangeRead)->Arg(200)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvald::velkorn
