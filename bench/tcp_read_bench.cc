// Range reads of one series of 1 000 000 rows (LREAL, 1000 rows per block) through the TCP read
// commands, as a client sees them: request bytes in, the command loop's dispatcher, the engine
// read on the blocking pool, the reply bytes out. Each iteration reads the whole series:
//   - FromCP:    code 23 from the first row, 10 000 rows a reply, continuing from EndCP;
//   - Direction: code 25 over windows, the next window starting after the last row received.
// Rows per second of wall time (the reads run on the blocking pool) are the counter "rows".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Plenvar/zelt/plenvar.h"
#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/bases.h"
#include "Velkorn/map_series.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "lintra/lintra.h"
#include "mem_stream.h"
#include "project/project.h"
#include "tcp_clien_api/dbs.h"
#include "tcp_clien_api/dispatcher.h"
#include "tcp_clien_api/engine_registry.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api {
namespace {

constexpr int64_t kSeriesRows = 1000000;
constexpr int64_t kBaseId = 1;

void PutI(std::vector<uint8_t>& b, int64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void PutText(std::vector<uint8_t>& b, const std::string& s) {
  const auto n = static_cast<uint32_t>(s.size());
  for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<uint8_t>(n >> sh));
  b.insert(b.end(), s.begin(), s.end());
}
std::vector<uint8_t> Command(uint8_t code, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b{code};
  const auto n = static_cast<uint32_t>(payload.size());
  for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<uint8_t>(n >> sh));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The fields of a range reply that a client continues from.
struct RangeHead {
  std::string end;
  bool cont = false;
  int64_t rows = 0;
  int64_t last_time = 0;
};

RangeHead ParseRange(const std::vector<uint8_t>& out) {
  RangeHead h;
  if (out.size() < 5 || out[0] != 0) std::abort();
  lintra::LintraT rd(std::span<const uint8_t>(out).subspan(5));
  (void)rd.GetStringView();
  h.end = std::string(rd.GetStringView().value_or(""));
  h.cont = rd.GetByte().value_or(0) == 1;
  h.rows = rd.GetInt().value_or(0);
  // Rows are 20 bytes each (time, 8 value bytes, quality): the last one's time.
  if (h.rows > 0) {
    const int64_t at = rd.Offset() + (h.rows - 1) * 20;
    lintra::LintraT last(std::span<const uint8_t>(out).subspan(5), at);
    h.last_time = last.GetInt().value_or(0);
  }
  return h;
}

class Main {
 public:
  Main() {
    const char* env = std::getenv("KORVALD_TEST_ROOT");
    dir_ = std::filesystem::path(env && *env ? env : "/mnt/korvald-tests") /
           ("tcp-read-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    config::MainPath = dir_.string() + "/";
    config::Cfg.SetDbPath((dir_ / "db").string());
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(10); });
    auto db = zelt::PlenvarT::Open((dir_ / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    if (!db) std::abort();
    project::Prj.DB = *db;
    if (!velkorn::Bases.Init()) std::abort();
    DBs().SetRegistry(EngineRegistry());
    velkorn::BaseRecordT r;
    r.Name = "bench";
    r.Path = (dir_ / "db" / "bench").string();
    r.FsType = "fs";
    r.DataSize = 1000;
    r.DbSize = "1gb";
    if (!velkorn::Bases.Add(r)) std::abort();
    auto key = DBs().Connect("bench");
    if (!key) std::abort();
    engine_ = *DBs().Get(*key);
    velkorn::SeriesT s;
    s.Id = 1;
    s.Type = velkorn::LREAL;
    s.Name = "flow";
    if (!engine_->Series().Add(s)) std::abort();
    const std::array<uint8_t, 4> q{0, 0, 0, 0xc0};
    for (int64_t t = 0; t < kSeriesRows; ++t) {
      if (!engine_->Add(1, t, tamv_types::Value(static_cast<double>(t % 977)), q)) std::abort();
    }
    dbPair p;
    p.Db = engine_;
    p.key = *key;
    p.name = "bench";
    buffer_.Dbs[kBaseId] = p;
    auto first = engine_->GetCP(1, 0);
    if (!first) std::abort();
    first_cp_ = first->String();
  }
  ~Main() {
    buffer_.Dbs.clear();
    engine_.reset();
    (void)velkorn::Bases.Dispose();
    DBs().SetRegistry(nullptr);
    project::Prj.DB.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs one command through the dispatcher and returns the reply bytes.
  const std::vector<uint8_t>& Serve(std::vector<uint8_t> wire) {
    wire_ = std::move(wire);
    stream_.Feed(wire_);
    asio::io_context io;
    auto f = asio::co_spawn(
        io,
        [this]() -> asio::awaitable<int> {
          BufReaderT r(stream_);
          users::UserT u;
          u.Login = "bench";
          CommandContext ctx{r,
                             stream_,
                             buffer_,
                             nullptr,
                             users::AccountHoldT(users::Users, u),
                             stream_.RemoteAddress()};
          uint8_t code = 0;
          if ((co_await r.ReadByte(code)).ec) co_return 0;
          (void)co_await Dispatch(code, ctx);
          co_return 0;
        },
        asio::use_future);
    io.run();
    (void)f.get();
    return stream_.out();
  }

  const std::string& FirstCP() const { return first_cp_; }

 private:
  std::filesystem::path dir_;
  EnginePtr engine_;
  BufferT buffer_;
  std::vector<uint8_t> wire_;  // the requests MemStream reads
  MemStream stream_;
  std::string first_cp_;
};

// Made once and left to the process's end: destroyed at exit it closed its base after registries
// made after it (function-local statics of the engine) were gone, and corrupted the heap.
Main& Shared() {
  static Main* const m = new Main();
  return *m;
}

void BM_FromCP(benchmark::State& state) {
  Main& m = Shared();
  int64_t total = 0;
  for (auto _ : state) {
    std::string cp = m.FirstCP();
    int64_t last = -1;
    for (;;) {
      std::vector<uint8_t> p;
      PutI(p, kBaseId);
      PutText(p, cp);
      p.push_back(1);  // toMax
      PutI(p, 10000);
      RangeHead h = ParseRange(m.Serve(Command(23, p)));
      // A continuation starts at the last row of the previous reply.
      total += h.rows - (last >= 0 && h.rows > 0 ? 1 : 0);
      last = h.last_time;
      if (!h.cont) break;
      cp = h.end;
    }
    if (last != kSeriesRows - 1) state.SkipWithError("rows missing");
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FromCP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Direction(benchmark::State& state) {
  Main& m = Shared();
  int64_t total = 0;
  for (auto _ : state) {
    int64_t min = 0;
    int64_t got = 0;
    for (;;) {
      std::vector<uint8_t> p;
      PutI(p, kBaseId);
      PutI(p, 1);
      p.push_back(1);  // toMax
      PutI(p, 10000);
      PutI(p, min);
      PutI(p, std::numeric_limits<int64_t>::max());
      p.push_back(0);
      p.push_back(0);  // dpi 0
      RangeHead h = ParseRange(m.Serve(Command(25, p)));
      got += h.rows;
      if (!h.cont || h.rows == 0) break;
      min = h.last_time + 1;
    }
    if (got != kSeriesRows) state.SkipWithError("rows missing");
    total += got;
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Direction)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace korvald::tcp_clien_api
