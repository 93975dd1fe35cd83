// TCP writes over loopback against the TCP API running in this process on an "fs" base of 200
// rows per block under the test root:
//   - BM_AddRowAck: one client sends code 26 and waits for its acknowledgement, row after row;
//     the counters p50_us and p99_us are the latencies of single acknowledged adds.
//   - BM_QueuedWrites/<rows per packet>: one client streams 200 code-29 packets, then
//     disconnects; an iteration ends when the connection's queue writer has stored every row
//     (the session is parked only then). items_per_second is rows stored per second.
// A client reaches its base id by resuming a parked session that holds it, so the run needs
// neither the password exchange nor the base commands.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/bases.h"
#include "Velkorn/map_series.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "project/project.h"
#include "service/runtime.h"
#include "tcp_clien_api/dbs.h"
#include "tcp_clien_api/engine_registry.h"
#include "tcp_clien_api/sessions.h"
#include "tcp_clien_api/tcp_api.h"
#include "users/logins.h"

namespace korvald {
namespace {

using Bytes = std::vector<uint8_t>;
namespace tcp = tcp_clien_api;

void PutI64(Bytes& b, int64_t v) {
  b.resize(b.size() + 8);
  util::PutI64(b.data() + b.size() - 8, v);
}
void PutI32(Bytes& b, int32_t v) {
  b.resize(b.size() + 4);
  util::PutI32(b.data() + b.size() - 4, v);
}
Bytes Command(uint8_t code, const Bytes& payload) {
  Bytes b{code};
  PutI32(b, static_cast<int32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

constexpr int64_t kBaseId = 5;
constexpr int64_t kSeries = 1;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The server side: a main folder with one account and one open base, and the listener.
struct Server {
  Server() {
    const char* env = std::getenv("KORVALD_TEST_ROOT");
    folder = std::filesystem::path(env && *env ? env : "/mnt/korvald-tests") /
             ("bench-tcp-write-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    config::MainPath = folder.string() + "/";
    config::Cfg.SetDbPath((folder / "db").string());
    auto db = zelt::PlenvarT::Open((folder / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    if (!db) std::abort();
    project::Prj.DB = *db;
    if (!users::Users.Load(*db, (folder / "db.udl").string())) std::abort();
    admin.ID = 1;
    admin.Login = "admin";
    admin.Salt = users::NewSalt();
    admin.Password = users::PasswordHash("pw", admin.Salt);
    admin.Permission.CreateSeries = true;
    if (!users::Users.Set(admin)) std::abort();
    if (!velkorn::Bases.Init()) std::abort();
    velkorn::BaseRecordT r;
    r.Name = "bench";
    r.Path = (folder / "db" / "bench").string();
    r.FsType = "fs";
    r.DataSize = 200;
    r.DbSize = "10gb";
    if (!velkorn::Bases.Add(r)) std::abort();
    tcp::DBs().SetRegistry(tcp::EngineRegistry());
    auto key = tcp::DBs().Connect("bench");
    if (!key) std::abort();
    base_key = *key;
    engine = *tcp::DBs().Get(base_key);
    velkorn::SeriesT s;
    s.Id = kSeries;
    s.Type = velkorn::LINT;
    s.Name = "s1";
    if (!engine->Series().Add(s)) std::abort();
    service::Rt().Start(2);
    port = FreePort();
    if (!tcp::StartTCP("127.0.0.1", port)) std::abort();
  }
  ~Server() {
    tcp::Dispose();
    engine.reset();
    (void)velkorn::Bases.Dispose();
    service::Rt().Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // A parked session from 127.0.0.1 holding kBaseId; its key.
  std::string ParkSession() {
    static std::atomic<int> seq{0};
    std::string key = "qbench" + std::to_string(seq++);
    auto k = tcp::DBs().Connect("bench");  // the session's own holding
    if (!k) std::abort();
    tcp::SessionT s;
    s.Ip = "127.0.0.1";
    s.User = admin;
    tcp::dbPair p;
    p.Db = engine;
    p.key = *k;
    p.name = "bench";
    s.Dbs[kBaseId] = p;
    s.DropTime = std::chrono::system_clock::now();
    s.ErrorStack = std::make_shared<tcp::StackT>();
    tcp::Sessions().Park(key, std::move(s));
    return key;
  }

  std::filesystem::path folder;
  users::UserT admin;
  int64_t base_key = 0;
  tcp::EnginePtr engine;
  int port = 0;
};

Server* server = nullptr;

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~Client() { ::close(fd_); }
  void Send(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  void Recv(size_t n) {
    buf_.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, buf_.data() + got, n - got, 0);
      if (r <= 0) std::abort();
      got += static_cast<size_t>(r);
    }
  }
  // Resumes the parked session `key`.
  void Resume(const std::string& key) {
    Bytes m{2};
    PutI32(m, static_cast<int32_t>(key.size()));
    m.insert(m.end(), key.begin(), key.end());
    Send(m);
    Recv(1);
    if (buf_[0] != 0) std::abort();
  }

 private:
  int fd_ = -1;
  Bytes buf_;
};

std::atomic<int64_t> next_time{1};

void BM_AddRowAck(benchmark::State& state) {
  Client c(server->port);
  c.Resume(server->ParkSession());
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    Bytes p;
    PutI64(p, kBaseId);
    PutI64(p, kSeries);
    p.push_back(0);
    const int64_t t = next_time++;
    PutI64(p, t);
    PutI64(p, t);
    PutI32(p, 0);
    Bytes cmd = Command(26, p);
    auto start = std::chrono::steady_clock::now();
    c.Send(cmd);
    c.Recv(1);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  c.Send({0});
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRowAck)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QueuedWrites(benchmark::State& state) {
  const int64_t rows = state.range(0);
  constexpr int kPackets = 200;
  for (auto _ : state) {
    // Packets built before the clock starts.
    state.PauseTiming();
    std::vector<Bytes> packets;
    for (int k = 0; k < kPackets; ++k) {
      Bytes p;
      PutI64(p, kBaseId);
      for (int64_t i = 0; i < rows; ++i) {
        const int64_t t = next_time++;
        PutI64(p, kSeries);
        p.push_back(0);
        PutI64(p, t);
        PutI64(p, t);
        PutI32(p, 0);
      }
      packets.push_back(Command(29, p));
    }
    const std::string key = server->ParkSession();
    Client c(server->port);
    c.Resume(key);
    state.ResumeTiming();

    std::thread replies([&c] { c.Recv(size_t{13} * kPackets); });
    for (const Bytes& p : packets) c.Send(p);
    replies.join();
    c.Send({0});
    // Parked only once the writer has applied every packet.
    while (!tcp::Sessions().TEST_IsParked(key)) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kPackets * rows);
}
BENCHMARK(BM_QueuedWrites)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvald

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  korvald::server = new korvald::Server();
  benchmark::RunSpecifiedBenchmarks();
  delete korvald::server;
  benchmark::Shutdown();
  return 0;
}
