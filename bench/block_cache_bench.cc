// Block reads through the block cache (warm: every block cached; cold: more blocks than slots, so
// every read evicts and reads a header from the data file) and block placement (new last blocks
// appended at the end of the data file, and reused at the size limit).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Velkorn/blocks.h"
#include "Velkorn/series_types.h"
#include "base_fs/fs.h"
#include "testing/test_dir.h"

namespace korvald::velkorn {
namespace {

constexpr int64_t kRows = 200;

struct Base {
  explicit Base(int64_t size_limit, int64_t cache_slots) {
    static std::atomic<int> seq{0};
    opts.fs_type = "mem_fs";
    opts.path = dir.str();
    opts.name = "bench" + std::to_string(seq++);
    opts.size_limit = size_limit;
    opts.read_cache_size = cache_slots;
    base_fs::BaseInterface d{nullptr,  BlockSizeFor(kRows), opts.path, opts.name, false,
                             "mem_fs", size_limit};
    auto fs = base_fs::OpenFile(d);
    (void)(*fs)->WriteAt(GenerateInfoBlock(kRows, 0), 0);
    bl.SetBlockSize(kRows);
    if (!bl.Open(base_fs::BasePrefix(opts.path, opts.name), opts)) std::abort();
    SeriesT s;
    s.Id = 1;
    s.Type = LREAL;
    (void)bl.Catalog().Add(s);
    std::lock_guard lk(bl.WriteLock());
    (void)bl.AddNewBlockIndex(1, true);
  }
  ~Base() { (void)bl.Close(); }

  // Places one new last block: the current one is filled, written and renewed.
  void PlaceBlock() {
    std::lock_guard base(bl.WriteLock());
    auto last = bl.LastBlocks().Load(1);
    BlocksT::LastBlockLock lock(bl, last);
    last->Offset = last->Size;
    last->Min = t;
    last->Max = t + kRows - 1;
    t += kRows;
    auto idx = bl.Index().Load(1);
    {
      std::lock_guard il(idx->mx);
      idx->RowCount += kRows;
      idx->Max = last->Max;
      if (idx->Min > last->Min) idx->Min = last->Min;
    }
    if (!bl.GetLastBlockById(1, true)) std::abort();
  }

  korvald::testing::TestDir dir{"bench-cache"};
  BlocksOptions opts;
  BlocksT bl;
  int64_t t = 0;
};

void ReadBlocks(benchmark::State& state, int64_t blocks, int64_t slots) {
  Base base(int64_t{1} << 34, slots);
  for (int64_t i = 0; i < blocks + 1; ++i) base.PlaceBlock();
  const int64_t b = base.bl.GetBlockSize();
  int64_t k = 0;
  for (auto _ : state) {
    int64_t off = b * (1 + k % blocks);
    auto ref = base.bl.GetBlockInfoByOffset(off, 1, Access::kReader);
    if (!ref || !base.bl.GetBlockData(**ref)) std::abort();
    benchmark::DoNotOptimize(ref->block->Rows.data());
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BlockReadWarm(benchmark::State& state) { ReadBlocks(state, 64, 100); }
void BM_BlockReadCold(benchmark::State& state) { ReadBlocks(state, 400, 100); }

void BM_BlockPlacementAtEnd(benchmark::State& state) {
  Base base(int64_t{1} << 40, 100);
  for (auto _ : state) base.PlaceBlock();
  state.SetItemsProcessed(state.iterations());
}

void BM_BlockPlacementRecycled(benchmark::State& state) {
  Base base(BlockSizeFor(kRows) * 65, 100);  // 64 data blocks, then every block is recycled
  for (int i = 0; i < 80; ++i) base.PlaceBlock();
  for (auto _ : state) base.PlaceBlock();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BlockReadWarm);
BENCHMARK(BM_BlockReadCold);
BENCHMARK(BM_BlockPlacementAtEnd);
BENCHMARK(BM_BlockPlacementRecycled);

}  // namespace
}  // namespace korvald::velkorn
