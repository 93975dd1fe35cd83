#include "load/korvald_load.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "load/rows.h"
#include "load/wire.h"

namespace korvald::load {
namespace {

using cust_error::Error;
using cust_error::Fail;
using Clock = std::chrono::steady_clock;

// Command codes used here.
constexpr uint8_t kBaseCreate = 1;
constexpr uint8_t kBaseOpen = 2;
constexpr uint8_t kSeriesCreate = 8;
constexpr uint8_t kDataGetBoundary = 21;
constexpr uint8_t kGetRangeFromCP = 24;
constexpr uint8_t kGetRangeDirection = 25;
constexpr uint8_t kDataAddRow = 26;
constexpr uint8_t kDataMathFunc = 31;
constexpr uint8_t kDataAddRows = 32;

constexpr int64_t kBaseId = 1;
constexpr int64_t kTypeLreal = 10;
constexpr uint8_t kToMax = 1;
constexpr int64_t kMaxA = 2;
constexpr int64_t kReadLimit = 10000;  // the most rows one range read returns
constexpr size_t kRowRecordSize = 8 + 1 + 8 + 8 + 4;
constexpr size_t kRowReplySize = 8 + 8 + 4;  // time, value, quality

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Runs fn(worker) on n threads and returns the first failure.
Status RunWorkers(int n, const std::function<Status(int)>& fn) {
  std::vector<std::thread> threads;
  std::vector<Status> results(static_cast<size_t>(n));
  for (int w = 0; w < n; ++w)
    threads.emplace_back([&, w] { results[static_cast<size_t>(w)] = fn(w); });
  for (auto& t : threads) t.join();
  for (auto& r : results)
    if (!r) return r;
  return {};
}

// Series ids 1..S, dealt round-robin to the workers.
std::vector<int64_t> SeriesOf(const LoadOptions& o, int worker) {
  std::vector<int64_t> ids;
  for (int64_t s = 1 + worker; s <= o.series; s += o.conns) ids.push_back(s);
  return ids;
}

class Session {
 public:
  explicit Session(const LoadOptions& o) : o_(o) {}

  Status Start() {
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
    if (auto st = conns_[0]->CallAck(kBaseCreate, w.bytes()); !st)
      return Fail(st.error().WithContext("create base"));
    // Every connection holds the base under the same id, so that the series commands find it
    // open and the data commands can name it.
    for (auto& c : conns_) {
      FieldWriter open;
      open.Int(kBaseId).Text(o_.base);
      if (auto st = c->CallAck(kBaseOpen, open.bytes()); !st)
        return Fail(st.error().WithContext("open base"));
    }
    return {};
  }

  Status CreateSeries(Conn& c, int64_t id) {
    FieldWriter w;
    w.Text(o_.base).Int(id).Text("s" + std::to_string(id)).Int(kTypeLreal).Byte(0).Text("");
    w.Byte(0).Text("");
    if (auto st = c.CallAck(kSeriesCreate, w.bytes()); !st)
      return Fail(st.error().WithContext("create series " + std::to_string(id)));
    return {};
  }

  Status CreateAllSeries() {
    return RunWorkers(o_.conns, [&](int wk) -> Status {
      for (int64_t id : SeriesOf(o_, wk))
        if (auto st = CreateSeries(*conns_[static_cast<size_t>(wk)], id); !st) return st;
      return {};
    });
  }

  // One worker's rows, time-major over its series, in packets of `batch` rows with up to
  // `pipeline` packets unanswered.
  Status Ingest(int wk) {
    Conn& c = *conns_[static_cast<size_t>(wk)];
    std::vector<int64_t> ids = SeriesOf(o_, wk);
    int64_t total = static_cast<int64_t>(ids.size()) * o_.rows;
    Bytes packet;
    packet.reserve(5 + 8 + static_cast<size_t>(o_.batch) * kRowRecordSize);
    int in_flight = 0;
    int64_t n = 0;
    while (n < total) {
      int64_t count = std::min(o_.batch, total - n);
      packet.resize(5 + 8 + static_cast<size_t>(count) * kRowRecordSize);
      uint8_t* p = packet.data();
      p[0] = kDataAddRows;
      util::PutU32(p + 1, static_cast<uint32_t>(packet.size() - 5));
      util::PutI64(p + 5, kBaseId);
      p += 13;
      for (int64_t k = 0; k < count; ++k, ++n) {
        int64_t i = n / static_cast<int64_t>(ids.size());
        int64_t s = ids[static_cast<size_t>(n % static_cast<int64_t>(ids.size()))];
        util::PutI64(p, s);
        p[8] = 0;  // eight value bytes follow the time
        util::PutI64(p + 9, RowTimeMs(i));
        util::PutF64(p + 17, Value(s, i));
        std::memset(p + 25, 0, 4);
        p += kRowRecordSize;
      }
      if (auto st = c.Send(packet); !st) return st;
      if (++in_flight == o_.pipeline) {
        if (auto st = c.ReadAck(); !st) return Fail(st.error().WithContext("add rows"));
        --in_flight;
      }
    }
    for (; in_flight > 0; --in_flight)
      if (auto st = c.ReadAck(); !st) return Fail(st.error().WithContext("add rows"));
    return {};
  }

  // True when every series of the worker reports all its rows.
  Result<bool> Counted(int wk) {
    Conn& c = *conns_[static_cast<size_t>(wk)];
    for (int64_t id : SeriesOf(o_, wk)) {
      FieldWriter w;
      w.Int(kBaseId).Int(id);
      Bytes reply;
      if (auto st = c.CallData(kDataGetBoundary, w.bytes(), &reply); !st)
        return Fail(st.error().WithContext("boundary of series " + std::to_string(id)));
      FieldReader r(reply);
      int64_t min = 0, max = 0, count = 0;
      if (!r.Int(&min) || !r.Int(&max) || !r.Int(&count))
        return Fail(Error::Plain("short boundary reply"));
      if (count != o_.rows) return false;
    }
    return true;
  }

  // Reads one series whole; checks that times ascend one step apart from the first row on.
  Result<int64_t> ReadSeries(Conn& c, int64_t id) {
    int64_t min = RowTimeMs(0);
    int64_t max = RowTimeMs(o_.rows - 1);
    int64_t expect = min;
    int64_t got = 0;
    std::string pointer;
    Bytes reply;
    for (bool first = true;; first = false) {
      FieldWriter w;
      if (first) {
        w.Int(kBaseId).Int(id).Byte(kToMax).Int(kReadLimit).Int(min).Int(max).Int16(0);
      } else {
        // The end pointer names the last row returned: go on from the time after it.
        w.Int(kBaseId).Text(pointer).Byte(kToMax).Int(kReadLimit).Int(expect).Int(max).Int16(0);
      }
      if (auto st = c.CallData(first ? kGetRangeDirection : kGetRangeFromCP, w.bytes(), &reply);
          !st)
        return Fail(st.error().WithContext("read series " + std::to_string(id)));
      FieldReader r(reply);
      std::string start_cp;
      uint8_t more = 0;
      int64_t n = 0;
      if (!r.Text(&start_cp) || !r.Text(&pointer) || !r.Byte(&more) || !r.Int(&n) || n < 0 ||
          r.left() != static_cast<size_t>(n) * kRowReplySize)
        return Fail(Error::Plain("malformed range reply for series " + std::to_string(id)));
      for (int64_t k = 0; k < n; ++k) {
        int64_t t = util::GetI64(r.at() + static_cast<size_t>(k) * kRowReplySize);
        if (t != expect)
          return Fail(Error::Plain("series " + std::to_string(id) + ": row time " +
                                   std::to_string(t) + " where " + std::to_string(expect) +
                                   " was due"));
        expect += kStepMs;
      }
      got += n;
      if (!more || n == 0) break;
    }
    return got;
  }

  Status ReadAll(int64_t* rows) {
    std::vector<int64_t> per(static_cast<size_t>(o_.conns), 0);
    auto st = RunWorkers(o_.conns, [&](int wk) -> Status {
      for (int64_t id : SeriesOf(o_, wk)) {
        auto n = ReadSeries(*conns_[static_cast<size_t>(wk)], id);
        if (!n) return Fail(n.error());
        per[static_cast<size_t>(wk)] += *n;
      }
      return {};
    });
    *rows = 0;
    for (int64_t n : per) *rows += n;
    return st;
  }

  Result<double> Max(Conn& c, int64_t id) {
    FieldWriter w;
    w.Int(kBaseId).Int(id).Int(RowTimeMs(0)).Int(RowTimeMs(o_.rows - 1)).Int(kMaxA);
    Bytes reply;
    if (auto st = c.CallData(kDataMathFunc, w.bytes(), &reply); !st)
      return Fail(st.error().WithContext("max of series " + std::to_string(id)));
    FieldReader r(reply);
    int64_t entries = 0;
    if (!r.Int(&entries)) return Fail(Error::Plain("short aggregate reply"));
    for (int64_t e = 0; e < entries; ++e) {
      std::string key;
      int64_t tag = 0;
      if (!r.Text(&key) || !r.Int(&tag)) break;
      if (key == "max" && tag == 2 && r.left() >= 8) return util::GetF64(r.at());
      break;  // the reply of a max-only request holds "max" alone
    }
    return Fail(Error::Plain("aggregate reply without a float \"max\""));
  }

  // Each connection asks for the maxima of its share of the series, one after the other; all
  // connections at once.
  Status AllMax() {
    std::vector<double> got(static_cast<size_t>(o_.series));
    auto st = RunWorkers(o_.conns, [&](int wk) -> Status {
      Conn& c = *conns_[static_cast<size_t>(wk)];
      for (int64_t id : SeriesOf(o_, wk)) {
        auto m = Max(c, id);
        if (!m) return Fail(m.error());
        got[static_cast<size_t>(id - 1)] = *m;
      }
      return {};
    });
    if (!st) return st;
    maxima_ = std::move(got);
    return {};
  }

  Status CheckMax() const {
    for (int64_t id = 1; id <= o_.series; ++id) {
      double want = MaxValue(id, o_.rows);
      if (maxima_[static_cast<size_t>(id - 1)] != want)
        return Fail(Error::Plain("series " + std::to_string(id) + ": max " +
                                 std::to_string(maxima_[static_cast<size_t>(id - 1)]) + " where " +
                                 std::to_string(want) + " is right"));
    }
    return {};
  }

  // Single rows to a series of their own, each sent once the previous one is acknowledged.
  Status AddLatency(std::vector<double>* us) {
    Conn& c = *conns_[0];
    int64_t id = o_.series + 1;
    if (auto st = CreateSeries(c, id); !st) return st;
    Bytes req;
    const int64_t warm = std::min<int64_t>(100, o_.add_samples);
    us->clear();
    for (int64_t i = 0; i < warm + o_.add_samples; ++i) {
      req.resize(5 + 8 + 8 + 1 + 8 + 8 + 4);
      uint8_t* p = req.data();
      p[0] = kDataAddRow;
      util::PutU32(p + 1, static_cast<uint32_t>(req.size() - 5));
      util::PutI64(p + 5, kBaseId);
      util::PutI64(p + 13, id);
      p[21] = 0;
      util::PutI64(p + 22, RowTimeMs(i));
      util::PutF64(p + 30, Value(id, i));
      std::memset(p + 38, 0, 4);
      auto t0 = Clock::now();
      if (auto st = c.Send(req); !st) return st;
      if (auto st = c.ReadAck(); !st) return Fail(st.error().WithContext("add row"));
      auto t1 = Clock::now();
      if (i >= warm) us->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return {};
  }

  void Stop() {
    for (auto& c : conns_) c->Close();
  }

 private:
  const LoadOptions& o_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<double> maxima_;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(k, v.size() - 1)];
}

}  // namespace

cust_error::Result<LoadFigures> RunKorvald(const LoadOptions& o) {
  if (o.series < 1 || o.rows < 1 || o.conns < 1 || o.batch < 1 || o.pipeline < 1)
    return Fail(Error::InvalidArgument("series, rows, conns, batch and pipeline must be positive"));
  LoadFigures f;
  Session s(o);
  if (auto st = s.Start(); !st) return Fail(st.error());

  auto t0 = Clock::now();
  if (auto st = s.CreateBase(); !st) return Fail(st.error());
  if (auto st = s.CreateAllSeries(); !st) return Fail(st.error());
  f.create_s = Seconds(t0, Clock::now());

  t0 = Clock::now();
  if (auto st = RunWorkers(o.conns, [&](int wk) { return s.Ingest(wk); }); !st)
    return Fail(st.error());
  auto acked = Clock::now();
  f.ingest_ack_s = Seconds(t0, acked);
  for (;;) {
    std::vector<char> done(static_cast<size_t>(o.conns), 0);
    auto st = RunWorkers(o.conns, [&](int wk) -> Status {
      auto ok = s.Counted(wk);
      if (!ok) return Fail(ok.error());
      done[static_cast<size_t>(wk)] = *ok;
      return {};
    });
    if (!st) return Fail(st.error());
    if (std::all_of(done.begin(), done.end(), [](char d) { return d != 0; })) break;
    if (Seconds(acked, Clock::now()) > 60)
      return Fail(Error::Plain("rows acknowledged but not counted after 60 s"));
  }
  f.ingest_counted_s = Seconds(t0, Clock::now());

  t0 = Clock::now();
  if (auto st = s.ReadAll(&f.read_rows); !st) return Fail(st.error());
  f.read_s = Seconds(t0, Clock::now());
  if (f.read_rows != o.series * o.rows)
    return Fail(Error::Plain("read " + std::to_string(f.read_rows) + " rows of " +
                             std::to_string(o.series * o.rows)));

  t0 = Clock::now();
  if (auto st = s.AllMax(); !st) return Fail(st.error());
  f.max_s = Seconds(t0, Clock::now());
  if (auto st = s.CheckMax(); !st) return Fail(st.error());

  if (o.add_samples > 0) {
    std::vector<double> us;
    if (auto st = s.AddLatency(&us); !st) return Fail(st.error());
    f.add_p50_us = Percentile(us, 0.50);
    f.add_p99_us = Percentile(us, 0.99);
  }
  s.Stop();
  return f;
}

}  // namespace korvald::load
