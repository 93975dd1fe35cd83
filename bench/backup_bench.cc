// Backup and restore of one LREAL series of 1 000 000 rows (200 rows per block) on an "fs" base
// on disk: the backup run writes the whole series to a file, the restore run reads that file
// into a fresh base. Rows per second are the items processed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/base.h"
#include "Velkorn/map_series.h"
#include "Velkorn/series_types.h"
#include "Velkorn/task_run.h"
#include "Velkorn/velkorn.h"
#include "Velkorn/velkorn_open.h"
#include "base_fs/fs.h"
#include "testing/test_dir.h"

namespace korvald::velkorn {
namespace {

// Rows per block, given both to the base record as DataSize and, through BlockSizeFor, to the
// block size of the data file that OpenBase creates.
constexpr int64_t kRows = 200;
constexpr int64_t kSeriesRows = 1000000;

// Creates a 1 GiB "fs" data file in `folder`, writes the base's info block at offset 0, closes the
// file, then opens the base over it. Any failure aborts. A counter gives each call a new name
// (bk0, bk1, ...), so the source base and every restore target in the same folder are distinct
// bases.
std::unique_ptr<BaseT> OpenBase(const std::string& folder) {
  static std::atomic<int> seq{0};
  auto b = std::make_unique<BaseT>();
  b->Name = "bk" + std::to_string(seq++);
  b->Path = folder;
  b->FsType = "fs";
  b->DataSize = kRows;
  b->DbSize = "1gb";
  base_fs::BaseInterface d;
  d.BlockSize = BlockSizeFor(kRows);
  d.Path = folder;
  d.Name = b->Name;
  d.FsType = "fs";
  d.Size = int64_t{1} << 30;
  auto fs = base_fs::OpenFile(d);
  if (!fs || !(*fs)->WriteAt(b->GenerateInfoBlock(), 0) || !(*fs)->Close()) std::abort();
  if (!Open(*b)) std::abort();
  return b;
}

// Rows 0 .. kSeriesRows - 1 of series 1.
class Rows : public Velkorn::RowSourceT {
 public:
  // Every row points at the same value_ and q_, and the next call rewrites value_. Times run 0 ..
  // 999 999 and values cycle through t % 977.
  bool Next(Velkorn::BatchRowT& row) override {
    if (t_ == kSeriesRows) return false;
    tamv_types::Bytes& b = std::get<tamv_types::Bytes>(value_);
    util::PutF64(b.data(), static_cast<double>(t_ % 977));
    row = {1, t_++, &value_, q_};
    return true;
  }
  bool Stored(const cust_error::Status& st) override { return st.has_value(); }

 private:
  int64_t t_ = 0;
  tamv_types::Value value_ = tamv_types::Bytes(8);
  uint8_t q_[4] = {0, 0, 0, 0xc0};
};

// Builds the source once: series 1, LREAL, named "flow", filled with the million rows of Rows in
// one AddBatch.
struct Fixture {
  Fixture() {
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(10); });
    std::filesystem::create_directories(dir / "db");
    src = OpenBase((dir / "db").string());
    SeriesT s;
    s.Id = 1;
    s.Type = LREAL;
    s.Name = "flow";
    if (!src->Db()->Series().Add(s)) std::abort();
    Rows rows;
    src->Db()->AddBatch(rows);
  }
  // Declared before src, so src (whose files live in this folder) is destroyed before the folder.
  korvald::testing::TestDir dir{"backup-bench"};
  std::unique_ptr<BaseT> src;
};

// A function-local static, so the million-row source is built on first use only, shared by
// BM_Backup and BM_Restore, and kept until exit.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// Backs up series 1 into folder/flow.bk, with state and time queues sharing one signal. Returns
// the first state left in the state queue, or -1 when it holds none.
int RunBackup(Velkorn& db, const std::string& folder) {
  auto sig = std::make_shared<QueueSignal>();
  auto state = std::make_shared<StateQueue>(kBackupStateQueueSize, sig);
  auto times = std::make_shared<TimeQueue>(1, sig);
  auto series = db.Series().Load(1);
  db.Backup(1, folder, "flow.bk", 0, 0, std::vector<SeriesT>{**series},
            std::make_shared<CommandQueue>(5), state, times);
  return state->TryReceive().value_or(-1);
}

void BM_Backup(benchmark::State& st) {
  Fixture& f = Shared();
  for (auto _ : st) {
    if (RunBackup(*f.src->Db(), (f.dir / "bk").string()) != RunFinished) std::abort();
  }
  st.SetItemsProcessed(st.iterations() * kSeriesRows);
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Restore(benchmark::State& st) {
  Fixture& f = Shared();
  // Restore needs a backup file, so one untimed backup run writes bk/flow.bk first.
  if (RunBackup(*f.src->Db(), (f.dir / "bk").string()) != RunFinished) std::abort();
  for (auto _ : st) {
    // Opening the target base and its state queue stays outside the timed span.
    st.PauseTiming();
    auto dst = OpenBase((f.dir / "db").string());
    auto state = std::make_shared<StateQueue>(1);
    st.ResumeTiming();
    dst->Db()->Restore(1, (f.dir / "bk").string(), "flow.bk", std::make_shared<CommandQueue>(5),
                       state);
    if (state->TryReceive() != RunFinished) std::abort();
    // Closing is untimed too, and its status is ignored.
    st.PauseTiming();
    (void)dst->Db()->Close();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kSeriesRows);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvald::velkorn
