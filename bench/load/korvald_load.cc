/*
 * Drives a korvald server over its binary TCP protocol in three runs: a timed benchmark, an open
 * and close memory probe, and an untimed soak. Session owns the connections and must be started,
 * then given the base, then its series, before any rows are sent. CreateBase opens the base on
 * every connection under kBaseId, the id that every later command names it by. Row packets are
 * built in memory by Packets and sent through SendPackets' bounded window. RunKorvald times each
 * phase with Timed and Mark and checks row counts with Counted. RunSoak shares one Session and a
 * FirstFailure among writer, reader and holder threads, which all stop together at the first error
 * or at the deadline.
 */
#include "load/korvald_load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "load/percentile.h"
#include "load/pipeline.h"
#include "load/protocol.h"
#include "load/reference.h"
#include "load/rows.h"
#include "load/tag_reads.h"
#include "load/wire.h"
#include "load/workers.h"

namespace korvald::load {
namespace {

using cust_error::Error;
using cust_error::Fail;
using Clock = std::chrono::steady_clock;

// Wall time from a to b in seconds, kept as a double so that sub-millisecond phases keep their
// fraction.
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// With KORVALD_LOAD_MARKS set, a line "mark <phase> <begin|end> <seconds>" on standard error at
// each timed phase's edges, in CLOCK_MONOTONIC seconds, so that a profile taken with
// `perf record -k mono` can be cut to one phase.
void Mark(const char* phase, const char* edge) {
  // Read once, on the first call; setting the variable later in the run changes nothing.
  static const bool on = std::getenv("KORVALD_LOAD_MARKS") != nullptr;
  if (!on) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::fprintf(stderr, "mark %s %s %.6f\n", phase, edge,
               static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

// Times fn, which returns a Status, into *s.
template <typename Fn>
Status Timed(double* s, const Fn& fn) {
  auto t0 = Clock::now();
  // *s is written even when fn fails, so a failed phase still leaves its elapsed time behind.
  Status st = fn();
  *s = Seconds(t0, Clock::now());
  return st;
}

Status OpenBase(Conn& c, const std::string& base) {
  // The base id comes first, then the base name; every later command names the base by kBaseId
  // alone.
  FieldWriter open;
  open.Int(kBaseId).Text(base);
  if (auto st = c.CallAck(kBaseOpen, open.bytes()); !st)
    return Fail(st.error().WithContext("open base"));
  return {};
}

Status CloseBase(Conn& c) {
  // Closing needs only the id the base was opened under.
  FieldWriter w;
  w.Int(kBaseId);
  if (auto st = c.CallAck(kBaseClose, w.bytes()); !st)
    return Fail(st.error().WithContext("close base"));
  return {};
}

// A series of LREAL; with a life time, one that drops its blocks older than it (looping type 2).
void AddSeriesCreate(RequestList& list, const std::string& base, int64_t id,
                     const std::string& life_time = "") {
  FieldWriter w;
  // The series' name is built from its id, so id 7 becomes "s7"; the row packets name the series
  // by the same id.
  w.Text(base).Int(id).Text("s" + std::to_string(id)).Int(kTypeLreal).Byte(0).Text("");
  // With no life time, the looping byte is 0 and the text is empty; with one, the byte is
  // kLoopingByTime and the text is passed as given.
  w.Byte(life_time.empty() ? 0 : kLoopingByTime).Text(life_time);
  list.Add(kSeriesCreate, w.bytes());
}

// The resident set of a process in bytes, from the VmRSS line of /proc/<pid>/status.
Result<int64_t> ResidentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "VmRSS:   1234 kB": substr(6) leaves "   1234 kB", stoll skips the spaces and
    // stops at the unit, giving 1234 kB, or 1263616 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return Fail(Error::Io("no VmRSS for process " + std::to_string(pid)));
}

// One connection per configured connection; workers index conns_ by their number wk, so wk must
// stay below conns.
class Session {
 public:
  explicit Session(const LoadOptions& o) : o_(o) {}

  Status Start() {
    // Start can be called again: the old connections are dropped first. A failed Open leaves the
    // connections opened before it in conns_.
    conns_.clear();
    for (int c = 0; c < o_.conns; ++c) {
      conns_.push_back(std::make_unique<Conn>());
      if (auto st = conns_.back()->Open(o_.host, o_.port, o_.login, o_.password); !st) return st;
    }
    return {};
  }

  Status CreateBase() {
    FieldWriter w;
    w.Text(o_.base).Text("").Text("").Text("fs_mp").Text(o_.base_size).Byte(0).Text("");
    w.Byte(0).Byte(0).Text("").Text("");
    // The base is created over the first connection only; the opens below then run on every
    // connection, the first one included.
    if (auto st = conns_[0]->CallAck(kBaseCreate, w.bytes()); !st)
      return Fail(st.error().WithContext("create base"));
    // Every connection holds the base under the same id, so that the series commands find it
    // open and the data commands can name it.
    for (auto& c : conns_)
      if (auto st = OpenBase(*c, o_.base); !st) return st;
    return {};
  }

  Status CreateAllSeries() {
    // Each worker builds create requests for the ids SeriesOf gives it and pipelines them on its
    // own connection; the reply handler has nothing to check.
    return RunWorkers(o_.conns, [&](int wk) -> Status {
      std::vector<int64_t> ids = SeriesOf(o_.series, o_.conns, wk);
      RequestList list;
      for (int64_t id : ids) AddSeriesCreate(list, o_.base, id);
      auto st = Exchange(*conns_[static_cast<size_t>(wk)], list, ReplyKind::kAck,
                         Sending::kPipelined, [](size_t, Bytes&) -> Status { return {}; });
      if (!st) return Fail(st.error().WithContext("create series"));
      return {};
    });
  }

  // One worker's rows, time-major over its series, in packets of `batch` rows, built before
  // the timed ingest as the other servers' bodies are written out before theirs.
  std::vector<Bytes> IngestPackets(int wk) const {
    std::vector<int64_t> ids = SeriesOf(o_.series, o_.conns, wk);
    // Rows 0 to |ids|*rows-1 of the time-major order give each of the worker's series rows
    // 0..rows-1; for example, 3 ids and 20000 rows make 60000 rows, or 60 packets at batch 1000.
    return Packets(ids, 0, static_cast<int64_t>(ids.size()) * o_.rows);
  }
  // Sends `packets` with up to `pipeline` of them unanswered.
  Status Ingest(int wk, const std::vector<Bytes>& packets) {
    return SendPackets(*conns_[static_cast<size_t>(wk)], packets);
  }

  // Rows first..first+count_all-1 of the time-major order over `ids` in packets of `batch`
  // rows: row n is row n / |ids| of series ids[n % |ids|].
  std::vector<Bytes> Packets(const std::vector<int64_t>& ids, int64_t first,
                             int64_t count_all) const {
    std::vector<Bytes> out;
    const int64_t total = first + count_all;
    for (int64_t n = first; n < total;) {
      // The last packet takes what is left: count_all 2500 at batch 1000 gives packets of 1000,
      // 1000 and 500 rows.
      const int64_t count = std::min(o_.batch, total - n);
      // A 5-byte head (command byte and 32-bit length), the 8-byte base id, then count fixed-size
      // records.
      Bytes& packet = out.emplace_back(5 + 8 + static_cast<size_t>(count) * kRowRecordSize);
      uint8_t* p = packet.data();
      p[0] = kDataAddRows;
      // The length counts everything after the 5-byte head: the base id and the records.
      util::PutU32(p + 1, static_cast<uint32_t>(packet.size() - 5));
      util::PutI64(p + 5, kBaseId);
      p += 13;
      for (int64_t k = 0; k < count; ++k, ++n) {
        // With ids {3,7}, n = 0,1,2,3,4 gives series 3 row 0, 7 row 0, 3 row 1, 7 row 1, 3 row 2.
        int64_t i = n / static_cast<int64_t>(ids.size());
        int64_t s = ids[static_cast<size_t>(n % static_cast<int64_t>(ids.size()))];
        util::PutI64(p, s);
        p[8] = 0;  // eight value bytes follow the time
        util::PutI64(p + 9, RowTimeMs(i));
        util::PutF64(p + 17, Value(s, i));
        std::memset(p + 25, 0, 4);
        p += kRowRecordSize;
      }
    }
    return out;
  }

  Status SendPackets(Conn& c, const std::vector<Bytes>& packets) {
    // A window of at most pipeline unacknowledged packets. With pipeline 4 and 10 packets, the 4th
    // through 10th sends are each followed by one ack read, leaving 3 for the drain below.
    int in_flight = 0;
    for (const Bytes& packet : packets) {
      if (auto st = c.Send(packet); !st) return st;
      if (++in_flight == o_.pipeline) {
        if (auto st = c.ReadAck(); !st) return Fail(st.error().WithContext("add rows"));
        --in_flight;
      }
    }
    // Drains the acknowledgements still owed, so the call returns only after every packet is
    // acknowledged.
    for (; in_flight > 0; --in_flight)
      if (auto st = c.ReadAck(); !st) return Fail(st.error().WithContext("add rows"));
    return {};
  }

  Status Append(Conn& c, const std::vector<int64_t>& ids, int64_t first, int64_t count_all) {
    // The packets are built on every call, so the soak writers build theirs inside their loop.
    return SendPackets(c, Packets(ids, first, count_all));
  }

  // True when every series reports all its rows (code 21, pipelined).
  Result<bool> Counted() {
    // vector<char> rather than vector<bool>: each worker writes only its own element, and
    // vector<bool> packs elements into shared words that concurrent writes would race on.
    std::vector<char> short_of(static_cast<size_t>(o_.conns), 0);
    auto st = RunWorkers(o_.conns, [&](int wk) -> Status {
      RequestList list;
      for (int64_t id : SeriesOf(o_.series, o_.conns, wk)) {
        FieldWriter w;
        w.Int(kBaseId).Int(id);
        list.Add(kDataGetBoundary, w.bytes());
      }
      return Exchange(*conns_[static_cast<size_t>(wk)], list, ReplyKind::kData, Sending::kPipelined,
                      [&](size_t, Bytes& reply) -> Status {
                        FieldReader r(reply);
                        // Only count is checked; min and max are read to reach it. A series with
                        // either more or fewer rows than rows marks the worker short.
                        int64_t min = 0, max = 0, count = 0;
                        if (!r.Int(&min) || !r.Int(&max) || !r.Int(&count))
                          return Fail(Error::Plain("short boundary reply"));
                        if (count != o_.rows) short_of[static_cast<size_t>(wk)] = 1;
                        return {};
                      });
    });
    if (!st) return Fail(st.error());
    // All flags at 0 means every series queried reported exactly rows rows.
    return std::none_of(short_of.begin(), short_of.end(), [](char c) { return c != 0; });
  }

  // Single rows to a series of their own, each sent once the previous one is acknowledged.
  Status AddLatency(std::vector<double>* us) {
    // Every add goes over the first connection, which must still hold the base open.
    Conn& c = *conns_[0];
    RequestList create;
    // The series is created and acknowledged before the first add is sent.
    AddSeriesCreate(create, o_.base, o_.series + 1);
    if (auto st = Exchange(c, create, ReplyKind::kAck, Sending::kOneAtATime,
                           [](size_t, Bytes&) -> Status { return {}; });
        !st)
      return st;
    Bytes req;
    // The first warm adds are sent but not recorded. add_samples 50 gives warm 50: 100 adds in
    // all, the last 50 timed. 10000 gives 100 untimed adds, then 10000 timed.
    const int64_t warm = std::min<int64_t>(100, o_.add_samples);
    us->clear();
    for (int64_t i = 0; i < warm + o_.add_samples; ++i) {
      // After the first round the size is unchanged; every field is rewritten on each pass.
      req.resize(kAddRowRequestSize);
      uint8_t* p = req.data();
      p[0] = kDataAddRow;
      util::PutU32(p + 1, static_cast<uint32_t>(req.size() - 5));
      util::PutI64(p + 5, kBaseId);
      util::PutI64(p + 13, o_.series + 1);
      p[21] = 0;
      // Row i's time and value come from the same functions as the batch packets, so successive
      // adds carry successive times.
      util::PutI64(p + 22, RowTimeMs(i));
      util::PutF64(p + 30, Value(o_.series + 1, i));
      std::memset(p + 38, 0, 4);
      // One sample spans the send and the acknowledgement's read, one full round trip, in
      // microseconds.
      auto t0 = Clock::now();
      if (auto st = c.Send(req); !st) return st;
      if (auto st = c.ReadAck(); !st) return Fail(st.error().WithContext("add row"));
      auto t1 = Clock::now();
      if (i >= warm) us->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return {};
  }

  // Gives the base up on every connection; the last one closes it, writing back every block
  // still in memory before it answers.
  Status CloseEverywhere() {
    // Stops at the first close that fails, leaving the later connections with the base still open.
    for (auto& c : conns_)
      if (auto st = CloseBase(*c); !st) return st;
    return {};
  }
  Status OpenEverywhere() {
    for (auto& c : conns_)
      if (auto st = OpenBase(*c, o_.base); !st) return st;
    return {};
  }

  Conns& conns() { return conns_; }

  void Stop() {
    for (auto& c : conns_) c->Close();
  }

 private:
  // A reference: the LoadOptions given to the constructor must outlive the Session.
  const LoadOptions& o_;
  Conns conns_;
};

// The first failure of several threads, and the flag that tells the others to stop.
class FirstFailure {
 public:
  // Successes are ignored. Only the first error is kept, and every error also raises the stop flag
  // that the soak threads poll.
  void Note(const Status& st) {
    if (st) return;
    std::lock_guard lk(mx_);
    if (!failure_) failure_ = st.error();
    stop_.store(true);
  }
  bool stopped() const { return stop_.load(); }
  void Stop() { stop_.store(true); }
  // Called once the threads are joined; returns success when no error was noted, even if Stop was
  // called.
  Status Get() const {
    std::lock_guard lk(mx_);
    if (failure_) return Fail(*failure_);
    return {};
  }

 private:
  mutable std::mutex mx_;
  std::optional<Error> failure_;
  std::atomic<bool> stop_{false};
};

Status CheckOptions(const LoadOptions& o) {
  // add_samples may be 0, which skips the add phase, so it is not checked here.
  if (o.series < 1 || o.rows < 1 || o.conns < 1 || o.batch < 1 || o.pipeline < 1 ||
      o.read_limit < 1)
    return Fail(Error::InvalidArgument(
        "series, rows, conns, batch, pipeline and read limit must be positive"));
  return {};
}

}  // namespace

cust_error::Result<LoadFigures> RunKorvald(const LoadOptions& o) {
  if (auto st = CheckOptions(o); !st) return Fail(st.error());
  const Expected expect(o.series, o.rows);
  LoadFigures f;
  Session s(o);
  if (auto st = s.Start(); !st) return Fail(st.error());

  if (auto st = Timed(&f.base_create_s, [&] { return s.CreateBase(); }); !st)
    return Fail(st.error());
  Mark("create", "begin");
  if (auto st = Timed(&f.series_create_s, [&] { return s.CreateAllSeries(); }); !st)
    return Fail(st.error());
  Mark("create", "end");

  // Sums a per-connection counter, named by a pointer to a Conn member function, over every
  // connection; a phase's bytes are the difference of two sums taken around it.
  auto bytes = [&s](int64_t (Conn::*count)() const) {
    int64_t n = 0;
    for (auto& c : s.conns()) n += (*c.*count)();
    return n;
  };
  std::vector<std::vector<Bytes>> packets(static_cast<size_t>(o.conns));
  // The packets are built before the clock starts, so ingest_ack_s covers only sending and
  // acknowledging.
  for (int wk = 0; wk < o.conns; ++wk) packets[static_cast<size_t>(wk)] = s.IngestPackets(wk);
  const int64_t sent_before = bytes(&Conn::sent);
  Mark("ingest", "begin");
  auto t0 = Clock::now();
  if (auto st = RunWorkers(o.conns,
                           [&](int wk) { return s.Ingest(wk, packets[static_cast<size_t>(wk)]); });
      !st)
    return Fail(st.error());
  auto acked = Clock::now();
  Mark("ingest", "end");
  f.ingest_ack_s = Seconds(t0, acked);
  f.ingest_bytes = bytes(&Conn::sent) - sent_before;
  // Polls with no pause between rounds. The 60 s limit runs from the last acknowledgement, while
  // ingest_counted_s runs from t0.
  for (;;) {
    auto all = s.Counted();
    if (!all) return Fail(all.error());
    if (*all) break;
    if (Seconds(acked, Clock::now()) > 60)
      return Fail(Error::Plain("rows acknowledged but not counted after 60 s"));
  }
  f.ingest_counted_s = Seconds(t0, Clock::now());
  // The ingest packets are released before the reads.
  packets.clear();

  // Every row into the base's files: the base's close writes back what is still in memory and
  // answers when it is written. The reads below run on the base opened again.
  Mark("writeback", "begin");
  // Closing on every connection forces the writeback; the reads then need the base open again,
  // which is timed apart as reopen_s.
  if (auto st = Timed(&f.writeback_s, [&] { return s.CloseEverywhere(); }); !st)
    return Fail(st.error());
  Mark("writeback", "end");
  if (auto st = Timed(&f.reopen_s, [&] { return s.OpenEverywhere(); }); !st)
    return Fail(st.error());

  // Each read first pipelined, as its first run after the ingest (the figure compared with the
  // other servers), then again both ways on what the first run left in the caches.
  Conns& c = s.conns();
  auto read = [&](Sending how) { return ReadEveryRow(c, o.series, o.read_limit, expect, how); };
  auto max = [&](Sending how) { return MaxOfEvery(c, o.series, expect, how); };
  auto last = [&](Sending how) { return LastOfEvery(c, o.series, expect, how); };
  // Each entry pairs a read with the place its three timings go.
  const struct {
    std::function<Status(Sending)> run;
    ReadFigures* f;
    const char* name;
  } reads[] = {{read, &f.read, "read"}, {max, &f.max, "max"}, {last, &f.last, "last"}};
  for (const auto& r : reads) {
    const int64_t received_before = bytes(&Conn::received);
    Mark(r.name, "begin");
    if (auto st = Timed(&r.f->first_s, [&] { return r.run(Sending::kPipelined); }); !st)
      return Fail(st.error());
    Mark(r.name, "end");
    // Received bytes are taken only around the first pipelined run of the every-row read.
    if (r.f == &f.read) f.read_bytes = bytes(&Conn::received) - received_before;
    if (auto st = Timed(&r.f->again_one_at_a_time_s, [&] { return r.run(Sending::kOneAtATime); });
        !st)
      return Fail(st.error());
    if (auto st = Timed(&r.f->again_s, [&] { return r.run(Sending::kPipelined); }); !st)
      return Fail(st.error());
  }

  if (o.add_samples > 0) {
    // The floor of the adds: the same round trip with nothing but a reply behind it, measured
    // right before them.
    auto loop = LoopbackRoundTrip(o.add_samples, kAddRowRequestSize);
    if (!loop) return Fail(loop.error());
    f.loopback_p50_us = loop->p50_us;
    f.loopback_p99_us = loop->p99_us;
    std::vector<double> us;
    if (auto st = s.AddLatency(&us); !st) return Fail(st.error());
    f.add_p50_us = Percentile(us, 0.50);
    f.add_p99_us = Percentile(us, 0.99);
  }
  // A final close on every connection before they are shut.
  if (auto st = Timed(&f.close_s, [&] { return s.CloseEverywhere(); }); !st)
    return Fail(st.error());
  s.Stop();
  return f;
}

cust_error::Result<OpenCloseFigures> RunOpenClose(const LoadOptions& o, int server_pid) {
  if (auto st = CheckOptions(o); !st) return Fail(st.error());
  const Expected expect(o.series, o.rows);
  OpenCloseFigures f;
  Conns conns;
  // LastOfEvery takes a Conns, so the single connection is kept in one.
  conns.push_back(std::make_unique<Conn>());
  Conn& c = *conns[0];
  if (auto st = c.Open(o.host, o.port, o.login, o.password); !st) return Fail(st.error());
  // Resident memory is sampled just before the open and just after it, with no other request in
  // between.
  auto rss = ResidentBytes(server_pid);
  if (!rss) return Fail(rss.error());
  f.rss_before = *rss;
  if (auto st = Timed(&f.open_s, [&] { return OpenBase(c, o.base); }); !st) return Fail(st.error());
  rss = ResidentBytes(server_pid);
  if (!rss) return Fail(rss.error());
  f.rss_open = *rss;
  if (auto st = Timed(&f.last_s,
                      [&] { return LastOfEvery(conns, o.series, expect, Sending::kPipelined); });
      !st)
    return Fail(st.error());
  if (auto st = Timed(&f.close_s, [&] { return CloseBase(c); }); !st) return Fail(st.error());
  c.Close();
  return f;
}

cust_error::Result<SoakFigures> RunSoak(const LoadOptions& o, double seconds,
                                        const std::string& life_time) {
  if (auto st = CheckOptions(o); !st) return Fail(st.error());
  // !(seconds > 0) also rejects NaN, which a test of seconds <= 0 would let through.
  if (!(seconds > 0)) return Fail(Error::InvalidArgument("seconds must be positive"));
  const Expected expect(o.series, o.rows);
  Session s(o);
  if (auto st = s.Start(); !st) return Fail(st.error());
  if (auto st = s.CreateBase(); !st) return Fail(st.error());
  if (auto st = s.CreateAllSeries(); !st) return Fail(st.error());
  // This ingest is untimed, and each worker builds its own packets inside its worker.
  if (auto st = RunWorkers(o.conns, [&](int wk) { return s.Ingest(wk, s.IngestPackets(wk)); }); !st)
    return Fail(st.error());
  const auto acked = Clock::now();
  for (;;) {
    auto all = s.Counted();
    if (!all) return Fail(all.error());
    if (*all) break;
    if (Seconds(acked, Clock::now()) > 60)
      return Fail(Error::Plain("rows acknowledged but not counted after 60 s"));
  }

  // The writers' series: S + 1 .. 2S, the last with the life time.
  Conns& writers = s.conns();
  RequestList hot;
  // S+1..2S are the writers' series, and only id 2S gets the life time; for example, S=100 gives
  // ids 101..200, with 200 looping.
  for (int64_t id = o.series + 1; id <= 2 * o.series; ++id)
    AddSeriesCreate(hot, o.base, id, id == 2 * o.series ? life_time : "");
  if (auto st = Exchange(*writers[0], hot, ReplyKind::kAck, Sending::kPipelined,
                         [](size_t, Bytes&) -> Status { return {}; });
      !st)
    return Fail(st.error().WithContext("create series"));

  // A connection of its own for each reader and for the holder.
  auto connect = [&](Conns& into, bool open) -> Status {
    into.push_back(std::make_unique<Conn>());
    if (auto st = into.back()->Open(o.host, o.port, o.login, o.password); !st) return st;
    // Readers open the base at once. The holder connects without it, because its loop opens and
    // closes the base itself.
    return open ? OpenBase(*into.back(), o.base) : Status{};
  };
  constexpr int kReaders = 3;
  std::vector<Conns> readers(kReaders);
  for (Conns& r : readers)
    if (auto st = connect(r, true); !st) return Fail(st.error());
  Conns holder;
  if (auto st = connect(holder, false); !st) return Fail(st.error());

  // The deadline is taken after every connection is up, so setup does not eat into the soak time.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  FirstFailure failure;
  // Every soak thread loops on this check and ends at the deadline or at the first noted failure.
  auto running = [&] { return !failure.stopped() && Clock::now() < end; };
  std::atomic<int64_t> written{0};
  std::atomic<int64_t> rounds[kReaders] = {0, 0, 0};
  std::atomic<int64_t> reopens{0};
  std::vector<std::thread> threads;
  for (int wk = 0; wk < o.conns; ++wk) {
    threads.emplace_back([&, wk] {
      std::vector<int64_t> ids;
      // Each id SeriesOf gives this worker, moved up by S into the writers' range.
      for (int64_t id : SeriesOf(o.series, o.conns, wk)) ids.push_back(o.series + id);
      // Each Append sends step rows. Batch 1000 and pipeline 4 give 4000 rows in four packets,
      // spread time-major, so with 2 series each one gains 2000 rows per round.
      const int64_t step = o.batch * o.pipeline;
      for (int64_t n = 0; running(); n += step) {
        auto st = s.Append(*writers[static_cast<size_t>(wk)], ids, n, step);
        failure.Note(st);
        // Only acknowledged appends are counted, in rows.
        if (st) written.fetch_add(step);
      }
    });
  }
  const std::function<Status(Conns&)> reads[kReaders] = {
      [&](Conns& c) {
        return ReadEveryRow(c, o.series, o.read_limit, expect, Sending::kPipelined);
      },
      [&](Conns& c) { return MaxOfEvery(c, o.series, expect, Sending::kPipelined); },
      [&](Conns& c) { return LastOfEvery(c, o.series, expect, Sending::kPipelined); }};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (running()) {
        // Reader r keeps to its own connection and its own kind of read; rounds[r] counts passes
        // that passed their checks.
        auto st = reads[r](readers[static_cast<size_t>(r)]);
        failure.Note(st);
        if (st) rounds[r].fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    while (running()) {
      auto st = OpenBase(*holder[0], o.base);
      // The close is sent only after a successful open, so one counted round is a full open and
      // close.
      if (st) st = CloseBase(*holder[0]);
      failure.Note(st);
      if (st) reopens.fetch_add(1);
    }
  });
  // Every thread is joined before any figure is read, so the atomics hold their final values.
  for (auto& t : threads) t.join();
  if (auto st = failure.Get(); !st) return Fail(st.error());

  SoakFigures f;
  f.rows_written = written.load();
  f.read_rounds = rounds[0].load();
  f.max_rounds = rounds[1].load();
  f.last_rounds = rounds[2].load();
  f.reopens = reopens.load();
  // A kind of load that finished no round fails the run even when nothing reported an error.
  if (f.rows_written == 0 || f.read_rounds == 0 || f.max_rounds == 0 || f.last_rounds == 0 ||
      f.reopens == 0)
    return Fail(Error::Plain("some of the load got nothing done in the time"));
  // The readers give the base up first, then the writers' connections; each holder round ends
  // closed, so the holder has nothing to close.
  for (Conns& r : readers)
    if (auto st = CloseBase(*r[0]); !st) return Fail(st.error());
  if (auto st = s.CloseEverywhere(); !st) return Fail(st.error());
  for (Conns& r : readers) r[0]->Close();
  holder[0]->Close();
  s.Stop();
  return f;
}

}  // namespace korvald::load
