// Per-tag reads of a base of many series through the TCP command loop, as a client that reads
// every tag sees them: one request per series, all of them pipelined in the connection's reader,
// served one after the other by the connection's loop (ServeNext) on one thread, the replies
// gathered in the stream. The base: `tags` LREAL series of 20 rows each, all in their last
// blocks in memory (200 rows per block), the shape of a plant's recent data.
//   - EveryRow: code 25 over the whole time range (every row of the series);
//   - Max:      code 31 with the maximum alone;
//   - Last:     code 33.
// The time per tag is the iteration's time divided by the tags (counter "per_tag", seconds).
// For instruction counts of the command loop alone, run one case under callgrind with
// --collect-atstart=no --toggle-collect='boost::asio::io_context::run()' (the loop is the only
// io_context the program runs).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Plenvar/zelt/plenvar.h"
#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/big_endian.h"
#include "engine_base.h"
#include "mem_stream.h"
#include "project/project.h"
#include "tcp_clien_api/dispatcher.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api {
namespace {

constexpr int64_t kRowsPerTag = 20;
constexpr int64_t kBaseId = 1;

void PutI(std::vector<uint8_t>& b, int64_t v) {
  uint8_t x[8];
  util::PutI64(x, v);
  b.insert(b.end(), x, x + 8);
}
void Frame(std::vector<uint8_t>& wire, uint8_t code, const std::vector<uint8_t>& payload) {
  wire.push_back(code);
  const auto n = static_cast<uint32_t>(payload.size());
  for (int sh = 24; sh >= 0; sh -= 8) wire.push_back(static_cast<uint8_t>(n >> sh));
  wire.insert(wire.end(), payload.begin(), payload.end());
}

// One request per series for `code`.
std::vector<uint8_t> Requests(uint8_t code, int64_t tags) {
  std::vector<uint8_t> wire;
  for (int64_t id = 1; id <= tags; ++id) {
    std::vector<uint8_t> p;
    PutI(p, kBaseId);
    PutI(p, id);
    if (code == 25) {
      p.push_back(1);  // forward
      PutI(p, 10000);
      PutI(p, 0);
      PutI(p, std::numeric_limits<int64_t>::max());
      p.push_back(0);
      p.push_back(0);  // dpi 0
    } else if (code == 31) {
      PutI(p, 0);
      PutI(p, std::numeric_limits<int64_t>::max());
      PutI(p, 2);  // the maximum
    }
    Frame(wire, code, p);
  }
  return wire;
}

class Tags {
 public:
  explicit Tags(int64_t tags) : tags_(tags), base_(tags, 200) {
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(10); });
    auto db = zelt::PlenvarT::Open((base_.folder.path() / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    if (!db || !users::Users.Load(*db, (base_.folder.path() / "db.udl").string())) std::abort();
    user_.ID = 1;
    user_.Login = "bench";
    if (!users::Users.Set(user_)) std::abort();
    velkorn::RoundRobin rows(tags, 0, tags * kRowsPerTag);
    base_.db->AddBatch(rows);
    dbPair p;
    p.Db = base_.db;
    p.name = "bench";
    buffer_.Dbs[kBaseId] = p;
  }
  ~Tags() { buffer_.Dbs.clear(); }

  // Serves every request of `wire` through the command loop; the replies' bytes.
  const std::vector<uint8_t>& ServeAll(const std::vector<uint8_t>& wire) {
    stream_.Feed(wire);
    asio::io_context io;
    auto f = asio::co_spawn(
        io,
        [this]() -> asio::awaitable<int> {
          BufReaderT r(stream_);
          CommandContext ctx{r,
                             stream_,
                             buffer_,
                             nullptr,
                             users::AccountHoldT(users::Users, user_),
                             stream_.RemoteAddress()};
          while (co_await ServeNext(ctx)) {
          }
          co_return 0;
        },
        asio::use_future);
    io.run();
    (void)f.get();
    return stream_.out();
  }
  int64_t tags() const { return tags_; }

 private:
  int64_t tags_;
  velkorn::Base base_;
  users::UserT user_;
  BufferT buffer_;
  MemStream stream_;
};

// The base of `tags` series, made once for the cases of that size (the cases of one size run
// one after another). The last one is left to the process's end, not destroyed beside the
// process-wide registries it uses.
Tags& Shared(int64_t tags) {
  static Tags* made = nullptr;
  if (!made || made->tags() != tags) {
    delete made;
    made = new Tags(tags);
  }
  return *made;
}

// The data packets (code 0) among the replies in `out`.
int64_t GoodReplies(const std::vector<uint8_t>& out) {
  int64_t good = 0;
  for (size_t at = 0; at + 5 <= out.size();) {
    good += out[at] == 0 ? 1 : 0;
    at += 5 + util::GetU32(out.data() + at + 1);
  }
  return good;
}

void Run(benchmark::State& state, uint8_t code) {
  Tags& t = Shared(state.range(0));
  const std::vector<uint8_t> wire = Requests(code, t.tags());
  for (auto _ : state) {
    if (GoodReplies(t.ServeAll(wire)) != t.tags()) {
      state.SkipWithError("a read failed");
      break;
    }
  }
  state.counters["per_tag"] = benchmark::Counter(
      static_cast<double>(t.tags()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EveryRow(benchmark::State& state) { Run(state, 25); }
void BM_Max(benchmark::State& state) { Run(state, 31); }
void BM_Last(benchmark::State& state) { Run(state, 33); }
// The cases of one base size after each other: a base is made once for them.
BENCHMARK(BM_EveryRow)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Max)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Last)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryRow)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Max)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Last)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvald::tcp_clien_api
