// One base under load from every side at once for a bounded time: writers appending in time order
// (one of them into a series with a life time, so that retention drops its oldest blocks meanwhile)
// and writers inserting out of order (overwrites and range deletes included), readers of windows in
// both directions continued through record pointers, whole-window reads under the base write lock,
// and auto-save passes writing last blocks back. At the end every series is checked against a model
// of the acknowledged rows, walking its chain and through a read, then again after a close and a
// reopen. Rows of the series with a life time must be a gapless run of the newest acknowledged ones
// that holds at least every row within the life time of the newest.
//
// Row values carry their own time (value = time << 16 | write number), so that a reader can tell
// a row that holds another row's value from a legitimate older or newer version of its own.
//
// Runs about 2 s by default; KORVALD_STRESS_SECONDS sets another bound for a longer run by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/auto_save.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/math_select/calc.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "Velkorn/velkorn.h"
#include "Velkorn/velkorn_open.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

using namespace testing_engine;
using Clock = std::chrono::steady_clock;

constexpr int kInOrderWriters = 2;  // the second one writes the series with a life time
constexpr int kOutOfOrderWriters = 2;
constexpr int kReaders = 3;
// Batch writers (AddRows) over series of their own: the first two share their series, one
// writing even times and the other odd ones, so that their rows meet as appends and as inserts at
// the same last blocks; the third has its series alone.
constexpr int kBatchWriters = 3;
constexpr int kBatchSeries = 4;            // per series set
constexpr int64_t kStep = 10;              // time step of the in-order writers
constexpr int64_t kSpread = 4000;          // out-of-order writers write times in [0, kSpread)
constexpr int64_t kMaxRows = 200000;       // per in-order series, so a long run stays bounded
constexpr int64_t kLifeTime = 50 * kStep;  // of the retention series, in time units

std::chrono::milliseconds Bound() {
  if (const char* s = std::getenv("KORVALD_STRESS_SECONDS"); s && *s) {
    return std::chrono::milliseconds(static_cast<int64_t>(std::atof(s) * 1000));
  }
  return std::chrono::milliseconds(2000);
}

// A series "s<id>" of `type`; with a life time, one that drops its oldest blocks by it.
SeriesT MakeSeries(int64_t id, int64_t type, std::optional<std::chrono::nanoseconds> life = {}) {
  SeriesT s;
  s.Id = id;
  s.Type = type;
  s.Name = "s" + std::to_string(id);
  s.Looping.Type = life ? LoopingByTime : LoopingOff;
  if (life) s.Looping.LifeTime = *life;
  return s;
}

int64_t ValueFor(int64_t time, int64_t n) { return time << 16 | (n & 0xffff); }
int64_t TimeOfValue(int64_t v) { return v >> 16; }

// What one writer had acknowledged: its series' rows and, for an in-order writer, the newest
// time acknowledged (published after the row was stored).
struct SeriesModel {
  int64_t id = 0;
  bool in_order = false;
  bool retention = false;  // in order, with a life time: old rows may go at any time
  std::mutex mu;
  Rows rows;                           // guarded by mu
  std::atomic<int64_t> acked_max{-1};  // in-order series: every step time up to it is stored
};

// Failures seen by the background threads, reported on the main thread.
struct Faults {
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    if (list.size() < 20) list.push_back(std::move(s));
  }
};

// The 64-bit number a row's value starts with (an 8-byte value, or the first 8 of a byte run), or
// is (a LINT value read with its converter).
int64_t Stored(const RecT& r) {
  if (const Raw8* raw = std::get_if<Raw8>(&r.Value)) return util::GetI64(raw->data());
  if (const int64_t* v = std::get_if<int64_t>(&r.Value)) return *v;
  const auto* bytes = std::get_if<tamv_types::Bytes>(&r.Value);
  return bytes && bytes->size() >= 8 ? util::GetI64(bytes->data()) : INT64_MIN;
}

// Checks one read's rows: ascending times (so each row once), each value one written at its time.
// Returns the times read.
std::vector<int64_t> CheckRows(const std::vector<RecT>& recs, int64_t lo, int64_t hi,
                               const std::string& what, Faults& faults) {
  std::vector<int64_t> times;
  int64_t prev = INT64_MIN;
  for (const RecT& r : recs) {
    if (r.Time <= prev) {
      faults.Add(what + ": row " + std::to_string(r.Time) + " after " + std::to_string(prev));
    }
    if (r.Time < lo || r.Time > hi) {
      faults.Add(what + ": row " + std::to_string(r.Time) + " outside the window");
    }
    if (TimeOfValue(Stored(r)) != r.Time) {
      faults.Add(what + ": row " + std::to_string(r.Time) + " holds the value of time " +
                 std::to_string(TimeOfValue(Stored(r))));
    }
    prev = r.Time;
    times.push_back(r.Time);
  }
  return times;
}

// A window read forward or backward in pieces of `limit` rows, each piece continued from the
// pointer the previous one ended with. In a series whose blocks deletes or retention free
// (`blocks_move`), the block a pointer names may be gone by the next piece: the read answers
// "incorrect CP", and the reader starts the rest of the window again from the index. A read that
// starts from the index carries no pointer and never answers a pointer error, however the
// blocks move beside it (it once did, about one read in 3 000, when the first block went
// between the index's snapshot and the walk).
std::vector<RecT> ReadInPieces(BlocksT& bl, int64_t id, int64_t lo, int64_t hi, int64_t limit,
                               int dir, const std::string& what, Faults& faults,
                               bool blocks_move = false) {
  std::vector<RecT> all;
  auto fromIndex = [&](int64_t from, int64_t to) {
    return GetRangeDirection(bl, Resolved(bl, id), from, to, limit, dir, Converter{}, 0, {});
  };
  auto r = fromIndex(lo, hi);
  for (int pieces = 0;; ++pieces) {
    if (!r) {
      faults.Add(what + ": " + r.error().Message());
      return all;
    }
    std::vector<RecT> got = r->Recs ? *r->Recs : std::vector<RecT>{};
    if (dir == toMax) {
      all.insert(all.end(), got.begin(), got.end());
    } else {
      all.insert(all.begin(), got.begin(), got.end());
    }
    if (!r->HasContinuation || got.empty() || pieces > 100000) break;
    RecordPointerT p;
    const std::string& cp = dir == toMax ? r->EndCP : r->StartCP;
    if (auto st = p.Decode(cp); !st) {
      faults.Add(what + ": pointer " + cp + ": " + st.error().Message());
      return all;
    }
    int64_t from = lo, to = hi;
    if (dir == toMax) {
      if (got.back().Time >= hi) break;
      from = got.back().Time + 1;
    } else {
      if (got.front().Time <= lo) break;
      to = got.front().Time - 1;
    }
    r = GetRangeFromCP(bl, Resolved(bl, p.Id), p, from, to, limit, dir, Converter{}, {});
    if (blocks_move && !r && r.error().Is(cust_error::DataIncorrectCP)) r = fromIndex(from, to);
  }
  return all;
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::Cfg.Get();
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
  }

  void Run(int64_t cache_slots, bool lock_free_inserted_reads);
  void LongWalks(int64_t type);
  void TearDown() override { config::Cfg.Reset(saved_); }

  std::shared_ptr<Velkorn> OpenOk(BaseT& b) {
    auto st = Open(b);
    EXPECT_TRUE(st) << st.error().Message();
    return b.Db();
  }

  // Every series against its model: the chain walk, the index counters and a whole-window read.
  void CheckAgainstModel(Velkorn& db, std::vector<std::unique_ptr<SeriesModel>>& models) {
    for (auto& m : models) {
      SCOPED_TRACE("series " + std::to_string(m->id));
      std::lock_guard lk(m->mu);
      Rows walked = ReadAll(db, m->id);
      if (m->retention) {
        // Retention is asynchronous: what it dropped is a run of the oldest rows, never one
        // within the life time of the newest. A writer slowed down (a sanitizer, a busy machine)
        // may not have written a whole life time's rows: then nothing was due to go.
        ASSERT_FALSE(walked.empty());
        const int64_t oldest = m->rows.begin()->first;
        const int64_t newest = m->rows.rbegin()->first;
        EXPECT_LE(walked.begin()->first, std::max(oldest, newest - kLifeTime));
        m->rows.erase(m->rows.begin(), m->rows.lower_bound(walked.begin()->first));
      }
      ASSERT_EQ(walked.size(), m->rows.size());
      EXPECT_TRUE(walked == m->rows) << "stored rows differ from the acknowledged ones";
      auto idx = db.GetVar(m->id)->Snapshot();
      EXPECT_EQ(idx.RowCount, static_cast<int64_t>(m->rows.size()));
      if (!m->rows.empty()) {
        EXPECT_EQ(idx.Min, m->rows.begin()->first);
        EXPECT_EQ(idx.Max, m->rows.rbegin()->first);
      }
      Faults faults;
      std::vector<RecT> read =
          ReadInPieces(db.GetBlockList(), m->id, 0, INT64_MAX / 2, 1000, toMax, "final", faults);
      EXPECT_TRUE(faults.list.empty()) << faults.list.front();
      Rows seen;
      for (const RecT& r : read) seen[r.Time] = Stored(r);
      EXPECT_TRUE(seen == m->rows) << "read " << seen.size() << " rows of " << m->rows.size();
    }
  }

  config::CfgValuesT saved_;
  korvald::testing::TestDir dir{"stress"};
};

void StressTest::Run(int64_t cache_slots, bool lock_free_inserted_reads) {
  config::Cfg.Update([&](config::CfgValuesT& v) { v.ReadCacheSize = cache_slots; });
  auto b = NewBase(dir.str(), "fs", 4);
  b->AutoSave = true;
  b->AutoSaveDuration = "1s";
  b->AutoSaveInterval = "1s";
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);

  std::vector<std::unique_ptr<SeriesModel>> models;
  for (int w = 0; w < kInOrderWriters + kOutOfOrderWriters; ++w) {
    auto m = std::make_unique<SeriesModel>();
    m->id = w + 1;
    m->in_order = w < kInOrderWriters;
    m->retention = w == kInOrderWriters - 1;
    ASSERT_TRUE(db->Series().Add(MakeSeries(
        m->id, LINT,
        m->retention ? std::optional(std::chrono::nanoseconds(kLifeTime)) : std::nullopt)));
    models.push_back(std::move(m));
  }

  // Two series sets for the batch writers, after the single-row writers' series.
  const size_t firstBatch = models.size();
  for (int k = 0; k < 2 * kBatchSeries; ++k) {
    auto m = std::make_unique<SeriesModel>();
    m->id = static_cast<int64_t>(models.size()) + 1;
    ASSERT_TRUE(db->Series().Add(MakeSeries(m->id, LINT)));
    models.push_back(std::move(m));
  }

  const Clock::time_point end = Clock::now() + Bound();
  std::atomic<bool> stop{false};
  Faults faults;
  std::atomic<int64_t> writes{0}, reads{0}, saves{0};
  std::vector<std::thread> threads;

  for (auto& mp : models) {
    SeriesModel* m = mp.get();
    threads.emplace_back([&, m] {
      std::mt19937_64 rng(static_cast<uint64_t>(m->id));
      std::map<int64_t, int64_t> count;  // writes per time
      for (int64_t n = 0; !stop.load() && Clock::now() < end; ++n) {
        int64_t t;
        if (m->in_order) {
          if (n >= kMaxRows) break;
          t = n * kStep;
        } else {
          t = static_cast<int64_t>(rng() % kSpread);
          if (n % 50 == 49) {  // now and then a range goes
            auto del = db->DelRows(m->id, t, t + 20);
            std::lock_guard lk(m->mu);
            auto from = m->rows.lower_bound(t), to = m->rows.upper_bound(t + 20);
            const auto want = std::distance(from, to);
            if (del ? *del != want : !(m->rows.empty() && want == 0)) {
              faults.Add("delete " + std::to_string(m->id) + " [" + std::to_string(t) +
                         ", +20]: " + (del ? std::to_string(*del) : del.error().Message()) +
                         ", want " + std::to_string(want));
              return;
            }
            m->rows.erase(from, to);
            continue;
          }
        }
        const int64_t v = ValueFor(t, ++count[t]);
        auto st = Put(*db, m->id, t, v);
        if (!st) {
          faults.Add("write " + std::to_string(m->id) + "@" + std::to_string(t) + ": " +
                     st.error().Message());
          return;
        }
        {
          std::lock_guard lk(m->mu);
          m->rows[t] = v;
        }
        if (m->in_order) m->acked_max.store(t);
        writes.fetch_add(1);
      }
    });
  }

  for (int w = 0; w < kBatchWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(50 + static_cast<uint64_t>(w));
      const size_t set = firstBatch + (w < 2 ? 0 : kBatchSeries);
      const int64_t stride = w < 2 ? 2 : 1;  // the two sharers write even and odd times
      const std::array<uint8_t, 4> q{};
      std::vector<Velkorn::BatchRowT> rows;
      std::vector<tamv_types::Value> values;
      for (int64_t step = 0; !stop.load() && Clock::now() < end && step < kMaxRows;) {
        // Time-major over the set, as a client that samples every series at once sends them.
        const size_t n = 1 + static_cast<size_t>(rng() % 200);
        rows.clear();
        values.clear();
        values.reserve(n);
        for (size_t k = 0; k < n; ++k, ++step) {
          const int64_t t = (step / kBatchSeries) * stride + (w < 2 ? w : 0);
          values.emplace_back(ValueFor(t, 1));
          rows.push_back({models[set + static_cast<size_t>(step % kBatchSeries)]->id, t,
                          &values.back(), q.data()});
        }
        auto stored = [&](const cust_error::Status& st) {
          if (!st) faults.Add("batch row: " + st.error().Message());
          return static_cast<bool>(st);
        };
        std::span<const Velkorn::BatchRowT> left(rows);
        if (rng() % 3 == 0) left = left.subspan(NoWaitAddRows(*db, left, stored));  // as TCP does
        if (db->AddRows(left, stored) != left.size()) return;
        for (const Velkorn::BatchRowT& r : rows) {
          SeriesModel& m = *models[static_cast<size_t>(r.id - 1)];
          std::lock_guard lk(m.mu);
          m.rows[r.time] = ValueFor(r.time, 1);
        }
        writes.fetch_add(static_cast<int64_t>(n));
      }
    });
  }

  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(100 + static_cast<uint64_t>(r));
      while (!stop.load() && Clock::now() < end) {
        SeriesModel& m = *models[rng() % models.size()];
        {
          // A series has no index before its first row: nothing to read yet.
          std::lock_guard lk(m.mu);
          if (m.rows.empty()) continue;
        }
        const int dir = rng() % 2 ? toMax : toMin;
        const int64_t limit = 1 + static_cast<int64_t>(rng() % 40);
        const std::string what =
            "read of " + std::to_string(m.id) + (dir == toMax ? " up" : " down");
        if (m.in_order && !m.retention) {
          // Every step time up to what was acknowledged before the read began must be there.
          const int64_t acked = m.acked_max.load();
          if (acked < 0) continue;
          const int64_t span = kStep * static_cast<int64_t>(1 + rng() % 300);
          const int64_t lo = static_cast<int64_t>(rng() % static_cast<uint64_t>(acked + 1));
          const int64_t hi = std::min(acked, lo + span);
          std::vector<RecT> got =
              rng() % 4 == 0
                  ? [&] {
                      auto w = GetRangeWithCP(db->GetBlockList(), Resolved(db->GetBlockList(), m.id), lo, hi, Converter{},
                                              false, {});
                      if (!w) faults.Add(what + " (whole): " + w.error().Message());
                      return w && w->Recs ? *w->Recs : std::vector<RecT>{};
                    }()
                  : ReadInPieces(db->GetBlockList(), m.id, lo, hi, limit, dir, what, faults);
          std::vector<int64_t> times = CheckRows(got, lo, hi, what, faults);
          const int64_t first = (lo + kStep - 1) / kStep * kStep;
          const size_t want = hi < first ? 0 : static_cast<size_t>((hi - first) / kStep + 1);
          if (times.size() != want || (want > 0 && times.front() != first)) {
            faults.Add(what + " [" + std::to_string(lo) + ", " + std::to_string(hi) + "]: " +
                       std::to_string(times.size()) + " rows, want " + std::to_string(want));
          }
        } else if (m.retention) {
          const int64_t acked = std::max<int64_t>(m.acked_max.load(), 0);
          const int64_t lo = std::max<int64_t>(0, acked - 4 * kLifeTime);
          CheckRows(
              ReadInPieces(db->GetBlockList(), m.id, lo, acked, limit, dir, what, faults, true), lo,
              acked, what, faults);
        } else {
          const int64_t lo = static_cast<int64_t>(rng() % kSpread);
          const int64_t hi = lo + static_cast<int64_t>(rng() % 800);
          std::vector<RecT> got;
          if (lock_free_inserted_reads) {
            got = ReadInPieces(db->GetBlockList(), m.id, lo, hi, limit, dir, what, faults, true);
          } else {
            auto w = GetRangeWithCP(db->GetBlockList(), Resolved(db->GetBlockList(), m.id), lo, hi,
                                    Converter{}, false, {});
            if (!w) faults.Add(what + " (whole): " + w.error().Message());
            if (w && w->Recs) got = *w->Recs;
          }
          CheckRows(got, lo, hi, what, faults);
        }
        reads.fetch_add(1);
      }
    });
  }

  // Auto-save passes as fast as they come, every changed last block counting as aged.
  threads.emplace_back([&] {
    while (!stop.load() && Clock::now() < end) {
      saves.fetch_add(SaveOlderBlocks(db->GetBlockList(), 0, std::time(nullptr) + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  for (auto& t : threads) t.join();
  stop.store(true);
  for (const std::string& f : faults.list) ADD_FAILURE() << f;
  EXPECT_GT(writes.load(), 0);
  EXPECT_GT(reads.load(), 0);
  RecordProperty("writes", std::to_string(writes.load()));
  RecordProperty("reads", std::to_string(reads.load()));
  RecordProperty("saves", std::to_string(saves.load()));

  CheckAgainstModel(*db, models);
  ASSERT_TRUE(db->Close());
  b->ClearDb();
  db = OpenOk(*b);
  ASSERT_TRUE(db);
  CheckAgainstModel(*db, models);
  ASSERT_TRUE(db->Close());
}

// Window reads without a pointer beside the removal of the oldest blocks, by retention (a life
// time of 2 000 time units) and by range deletes of the oldest rows: a read that names no block
// never answers a pointer error, and the rows it answers are stored ones in time order. They
// used to answer "incorrect CP" now and then, when the first block the read took from the index
// left the chain before the walk reached it.
TEST_F(StressTest, WindowReadsBesideRemovalsNeverReportAPointerError) {
  auto b = NewBase(dir.str(), "mem_fs", 4);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Series().Add(MakeSeries(1, LINT, std::chrono::nanoseconds(2000))));

  const Clock::time_point end = Clock::now() + std::min(Bound(), std::chrono::milliseconds(1500));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> top{-1}, reads{0};
  Faults faults;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int64_t t = 0; !stop.load() && Clock::now() < end && t < kMaxRows; ++t) {
      if (auto st = Put(*db, 1, t, ValueFor(t, 1)); !st) {
        faults.Add("write " + std::to_string(t) + ": " + st.error().Message());
        return;
      }
      top.store(t);
    }
  });
  threads.emplace_back([&] {
    while (!stop.load() && Clock::now() < end) {
      // The series has no index before its first row, and no first time while it has no row.
      if (auto idx = db->GetVar(1)) {
        const int64_t lo = idx->Snapshot().Min;
        if (lo != kEmptyMin) (void)db->DelRows(1, lo, lo + 200);
      }
      std::this_thread::yield();
    }
  });
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&, k] {
      while (!stop.load() && Clock::now() < end) {
        const int64_t hi = top.load();
        if (hi < 0) continue;
        const int64_t lo = k == 0 ? 0 : hi - 300;
        auto r = GetRangeDirection(db->GetBlockList(), Resolved(db->GetBlockList(), 1), lo, hi, 100,
                                   toMax, Converter{}, 0, {});
        reads.fetch_add(1);
        if (!r) {
          faults.Add("read [" + std::to_string(lo) + ", " + std::to_string(hi) +
                     "]: " + r.error().Message());
          return;
        }
        int64_t prev = std::numeric_limits<int64_t>::min();
        for (const RecT& rec : r->Recs ? *r->Recs : std::vector<RecT>{}) {
          if (rec.Time <= prev || rec.Time < lo || rec.Time > hi ||
              TimeOfValue(Stored(rec)) != rec.Time) {
            faults.Add("read row " + std::to_string(rec.Time) + " out of place");
            return;
          }
          prev = rec.Time;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  stop.store(true);
  ASSERT_TRUE(faults.list.empty()) << faults.list.size() << " faults in " << reads.load()
                                   << " reads; first: " << faults.list.front();
  EXPECT_GT(reads.load(), 0);
  ASSERT_TRUE(db->Close());
}

// What a long walk racing the removal of the oldest rows may answer. Rows are written at every
// time from 0 on and only a run of the oldest ones ever goes, so `gone` (the series' first time
// after the read) bounds what the walk could have missed: every time in [max(from, gone), to] was
// stored throughout the read and must be in its rows, up to where the row limit stopped it. The
// rows are `id`'s own, in ascending time, inside [lo, hi].
void CheckWalk(const RecWitchCP& r, int64_t id, int64_t lo, int64_t hi, int64_t from, int64_t to,
               int dir, int64_t gone, const std::string& what, Faults& faults) {
  const std::vector<RecT> none;
  const std::vector<RecT>& rows = r.Recs ? *r.Recs : none;
  int64_t prev = std::numeric_limits<int64_t>::min();
  for (const RecT& rec : rows) {
    const int64_t v = Stored(rec);
    if (rec.Time <= prev || rec.Time < lo || rec.Time > hi || TimeOfValue(v) != rec.Time ||
        (v & 0xffff) != id) {
      faults.Add(what + " [" + std::to_string(lo) + ", " + std::to_string(hi) + "]: row " +
                 std::to_string(rec.Time) + " (value of series " + std::to_string(v & 0xffff) +
                 ", time " + std::to_string(TimeOfValue(v)) + ") after " + std::to_string(prev));
      return;
    }
    prev = rec.Time;
  }
  // The times that must be there: from the first time still stored, up to the end the limit left.
  int64_t a = std::max(from, gone), b = to;
  if (r.HasContinuation && !rows.empty()) {
    if (dir == toMax) b = std::min(b, rows.back().Time);
    if (dir == toMin) a = std::max(a, rows.front().Time);
  }
  if (a > b) return;
  auto at = std::lower_bound(rows.begin(), rows.end(), a,
                             [](const RecT& x, int64_t t) { return x.Time < t; });
  for (int64_t t = a; t <= b; ++t, ++at) {
    if (at == rows.end() || at->Time != t) {
      faults.Add(what + " [" + std::to_string(from) + ", " + std::to_string(to) + "]: time " +
                 std::to_string(t) + " missing, first time now " + std::to_string(gone) + ", " +
                 std::to_string(rows.size()) + " rows");
      return;
    }
  }
}

// Long walks (thousands of blocks of 4 rows) beside the removal of the oldest blocks they walk
// over, by retention (a life time) and by deletes of the oldest rows, with two series of `type`
// taking each other's freed blocks at once: direction reads (from the index) and pointer reads
// (from the row a one-row read named), forward and backward. A walk whose next block left the
// chain goes on at the next row still there: it answers no pointer or damaged-block error (a
// pointer read may refuse its pointer only when the row it names has gone), and never a row
// twice, out of order, or of the other series. Blob rows are records of one or two blocks.
void StressTest::LongWalks(int64_t type) {
  auto b = NewBase(dir.str(), "mem_fs", 4);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  constexpr int64_t kSeries = 2;
  constexpr int64_t kLife = 6000;  // about 1 500 blocks a series
  const bool blob = ClassOfType(type) == BlobClass;
  for (int64_t id = 1; id <= kSeries; ++id) {
    ASSERT_TRUE(db->Series().Add(
        MakeSeries(id, type, std::chrono::nanoseconds(blob ? kLife / 10 : kLife))));
  }
  BlocksT& bl = db->GetBlockList();
  const Clock::time_point end = Clock::now() + std::min(Bound(), std::chrono::milliseconds(2000));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> top{-1}, reads{0}, refused{0};
  Faults faults;
  std::vector<std::thread> threads;
  // Batches of 500 rows, time-major over both series, as a client sampling both sends them.
  threads.emplace_back([&] {
    const std::array<uint8_t, 4> q{};
    std::vector<tamv_types::Value> values(500);
    std::vector<std::vector<uint8_t>> bytes(500);
    std::vector<Velkorn::BatchRowT> rows(500);
    for (int64_t t = 0; !stop.load() && Clock::now() < end && t < 4 * kMaxRows;) {
      for (size_t k = 0; k < rows.size(); ++k) {
        const int64_t id = 1 + static_cast<int64_t>(k % kSeries);
        if (blob) {
          // Every third record takes two blocks.
          bytes[k].assign(t % 3 == 0 ? 100 : 8, 0);
          util::PutI64(bytes[k].data(), ValueFor(t, id));
          rows[k] = {id, t, nullptr, q.data(), bytes[k]};
        } else {
          values[k] = tamv_types::Value(ValueFor(t, id));
          rows[k] = {id, t, &values[k], q.data()};
        }
        if (id == kSeries) ++t;
      }
      auto stored = [&](const cust_error::Status& st) {
        if (!st) faults.Add("batch row: " + st.error().Message());
        return static_cast<bool>(st);
      };
      if (db->AddRows(rows, stored) != rows.size()) return;
      top.store(t - 1);
    }
  });
  threads.emplace_back([&] {
    for (int64_t n = 0; !stop.load() && Clock::now() < end; ++n) {
      const int64_t id = 1 + n % kSeries;
      if (auto idx = db->GetVar(id)) {
        const int64_t lo = idx->Snapshot().Min;
        if (lo != kEmptyMin) (void)db->DelRows(id, lo, lo + 200);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int k = 0; k < kReaders + 1; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937_64 rng(200 + static_cast<uint64_t>(k));
      for (int64_t n = 0; !stop.load() && Clock::now() < end; ++n) {
        const int64_t hi = top.load();
        if (hi < 0) continue;
        const int64_t id = 1 + static_cast<int64_t>(rng() % kSeries);
        const int dir = n % 2 ? toMax : toMin;
        const bool pointer = (n / 2 + k) % 2 == 1;
        const int64_t lo = rng() % 2 ? 0 : std::max<int64_t>(0, hi - kLife / 2);
        const std::string what = std::string(pointer ? "pointer" : "direction") + " read of " +
                                 std::to_string(id) + (dir == toMax ? " up" : " down");
        // The series' first time once no removal is under way (the index follows a removal's
        // unlinking of blocks and rows within its hold of the base write lock).
        auto goneNow = [&] {
          std::lock_guard lk(bl.WriteLock());
          return db->GetVar(id)->Snapshot().Min;
        };
        reads.fetch_add(1);
        if (!blob && n % 5 == 4) {
          // Thinned reads, whose chunks go on from the pointer the one before ended at: by
          // time, and from the index. No coverage to check: thinning leaves rows out.
          const Converter conv = db->Converter().GetConverter(type);
          auto r = n % 10 == 4
                       ? db->GetRange(Resolved(*db, id), lo, hi, conv, 200, false, {})
                       : GetRangeDirection(bl, Resolved(bl, id), lo, hi, 10000, dir, conv, 200, {});
          const std::string thinned = "thinned " + std::string(n % 10 == 4 ? "time" : "direction") +
                                      " read of " + std::to_string(id) +
                                      (dir == toMax ? " up" : " down");
          if (!r) {
            faults.Add(thinned + ": " + r.error().Message());
            continue;
          }
          // The last interval is not cut at the window's end; a row on the border between two
          // intervals read backward comes in both.
          int64_t prev = lo;
          for (const RecT& rec : r->Recs ? *r->Recs : std::vector<RecT>{}) {
            const int64_t v = Stored(rec);
            if (rec.Time < prev || TimeOfValue(v) != rec.Time || (v & 0xffff) != id) {
              faults.Add(thinned + ": row " + std::to_string(rec.Time) + " after " +
                         std::to_string(prev));
              break;
            }
            prev = rec.Time;
          }
          continue;
        }
        if (n % 7 == 3) {
          // The pointer for a time near the oldest rows, found by a walk of its own.
          auto cp = GetCP(bl, Resolved(bl, id), lo + static_cast<int64_t>(rng() % 64));
          if (!cp) {
            faults.Add("pointer for a time of " + std::to_string(id) + ": " + cp.error().Message());
          } else if (cp->Id != id) {
            faults.Add("pointer for a time of " + std::to_string(id) + " names series " +
                       std::to_string(cp->Id));
          }
          continue;
        }
        if (!pointer) {
          auto r = GetRangeDirection(bl, Resolved(bl, id), lo, hi, 10000, dir, Converter{}, 0, {});
          if (!r) {
            faults.Add(what + ": " + r.error().Message());
            continue;
          }
          CheckWalk(*r, id, lo, hi, lo, hi, dir, goneNow(), what, faults);
          continue;
        }
        // The row a one-row read ends on, and a walk on from its pointer: forward over every
        // time (code 23), backward down to lo (code 24).
        auto one = GetRangeDirection(bl, Resolved(bl, id), lo, hi, 1, dir, Converter{}, 0, {});
        if (!one || !one->Recs || one->Recs->empty()) {
          if (!one) faults.Add(what + " (one row): " + one.error().Message());
          continue;
        }
        const int64_t t0 = one->Recs->front().Time;
        RecordPointerT p;
        if (auto st = p.Decode(dir == toMax ? one->EndCP : one->StartCP); !st) {
          faults.Add(what + ": pointer: " + st.error().Message());
          continue;
        }
        auto r = dir == toMax ? GetFromCP(bl, p, 10000, toMax, Converter{}, {})
                              : GetRangeFromCP(bl, Resolved(bl, p.Id), p, lo, t0, 10000, toMin,
                                               Converter{}, {});
        const int64_t gone = goneNow();
        if (!r) {
          // Only the pointer's own row may have gone, and with it the block it named: the
          // pointer is refused, or the newer record that took the block answers as a blob
          // block past the window does.
          const std::string e = r.error().Message();
          if (t0 < gone && (r.error().Is(cust_error::DataIncorrectCP) ||
                            (blob && (e == "empty data" || e == "out of range")))) {
            refused.fetch_add(1);
          } else {
            faults.Add(what + " from " + std::to_string(t0) + " (first time now " +
                       std::to_string(gone) + "): " + e);
          }
          continue;
        }
        if (t0 < gone) {
          // The pointer's block may have been taken by newer rows: whatever it holds now.
          CheckWalk(*r, id, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), 0, -1, dir, gone, what, faults);
        } else if (dir == toMax) {
          CheckWalk(*r, id, t0, std::numeric_limits<int64_t>::max(), t0, hi, dir, gone, what,
                    faults);
        } else {
          CheckWalk(*r, id, lo, t0, lo, t0, dir, gone, what, faults);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  stop.store(true);
  RecordProperty("reads", std::to_string(reads.load()));
  RecordProperty("refused", std::to_string(refused.load()));
  for (const std::string& f : faults.list) ADD_FAILURE() << f;
  EXPECT_GT(reads.load(), 0);
  ASSERT_TRUE(db->Close());
}

// Walks of simple chains used to fail now and then mid-walk with "incorrect CP" or a damaged
// block, or to carry on in the block that had taken the freed position (the other series' rows,
// or the newest of its own); a forward read from the index could come back empty.
TEST_F(StressTest, LongWalksBesideRemovalsGoOnAtTheNextRowStillThere) { LongWalks(LINT); }

// The same over blob records, whose walks step from record to record.
TEST_F(StressTest, LongBlobWalksBesideRemovalsGoOnAtTheNextRecordStillThere) { LongWalks(BANY); }

// Aggregate reads of the minimum and the maximum (which take whole blocks from their bounds
// entries, and put the entries of the blocks they read) beside batch writers whose shared runs
// renew full last blocks, under the base write lock held shared too, into positions retention has
// just freed: every aggregate over rows that stayed stored throughout answers the extremes of the
// rows written there. An entry older than its block would answer the extremes of the rows the
// position held before.
TEST_F(StressTest, AggregatesBesideSharedRenewalsSeeNoStaleBounds) {
  auto b = NewBase(dir.str(), "mem_fs", 4);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  constexpr int64_t kSeries = 4;  // two a writer
  for (int64_t id = 1; id <= kSeries; ++id) {
    ASSERT_TRUE(db->Series().Add(MakeSeries(id, LREAL, std::chrono::nanoseconds(3000))));
  }
  // A value of its own for every row, so that each block has extremes of its own.
  auto value = [](int64_t id, int64_t t) {
    uint64_t x = static_cast<uint64_t>(t * kSeries + id) * 0x9e3779b97f4a7c15ULL;
    x ^= x >> 29;
    return static_cast<double>(static_cast<int64_t>(x % 2000001) - 1000000);
  };
  BlocksT& bl = db->GetBlockList();
  const Clock::time_point end = Clock::now() + std::min(Bound(), std::chrono::milliseconds(2000));
  std::array<std::atomic<int64_t>, kSeries + 1> top{};
  for (auto& t : top) t.store(-1);
  std::atomic<int64_t> checked{0};
  Faults faults;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      const std::array<uint8_t, 4> q{};
      std::vector<tamv_types::Value> values(200);
      std::vector<Velkorn::BatchRowT> rows(200);
      auto stored = [&](const cust_error::Status& st) {
        if (!st) faults.Add("batch row: " + st.error().Message());
        return static_cast<bool>(st);
      };
      for (int64_t t = 0; Clock::now() < end && t < 4 * kMaxRows;) {
        for (size_t k = 0; k < rows.size(); ++k) {
          const int64_t id = 1 + 2 * w + static_cast<int64_t>(k % 2);
          values[k] = tamv_types::Value(value(id, t));
          rows[k] = {id, t, &values[k], q.data()};
          if (k % 2 == 1) ++t;
        }
        if (db->AddRows(rows, stored) != rows.size()) return;
        top[1 + 2 * w].store(t - 1);
        top[2 + 2 * w].store(t - 1);
      }
    });
  }
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937_64 rng(300 + static_cast<uint64_t>(k));
      while (Clock::now() < end) {
        const int64_t id = 1 + static_cast<int64_t>(rng() % kSeries);
        const int64_t hi = top[static_cast<size_t>(id)].load();
        if (hi < 0) continue;
        const int64_t lo = std::max<int64_t>(0, hi - 1 - static_cast<int64_t>(rng() % 1500));
        auto m = db->GetRangeForMath(Resolved(*db, id), lo, hi,
                                     math_select::MinA | math_select::MaxA, {});
        if (!m) {
          faults.Add("aggregate of " + std::to_string(id) + ": " + m.error().Message());
          continue;
        }
        {
          // Only a window retention left whole: its first row still stored after the read.
          std::lock_guard lk(bl.WriteLock());
          if (db->GetVar(id)->Snapshot().Min > lo) continue;
        }
        double lowest = value(id, lo), highest = lowest;
        for (int64_t t = lo; t <= hi; ++t) {
          lowest = std::min(lowest, value(id, t));
          highest = std::max(highest, value(id, t));
        }
        const double* gotMin = std::get_if<double>(&m->at("min"));
        const double* gotMax = std::get_if<double>(&m->at("max"));
        if (!gotMin || !gotMax || *gotMin != lowest || *gotMax != highest) {
          faults.Add("aggregate of " + std::to_string(id) + " [" + std::to_string(lo) + ", " +
                     std::to_string(hi) + "]: min " +
                     (gotMin ? std::to_string(*gotMin) : std::string("?")) + " max " +
                     (gotMax ? std::to_string(*gotMax) : std::string("?")) + ", want " +
                     std::to_string(lowest) + " and " + std::to_string(highest));
        }
        checked.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& f : faults.list) ADD_FAILURE() << f;
  RecordProperty("checked", std::to_string(checked.load()));
  EXPECT_GT(checked.load(), 0);
  EXPECT_GT(bl.Bounds().TEST_Size(), 0);
  ASSERT_TRUE(db->Close());
}

// Readers of the series written out of order (and in batches) read whole windows under the base
// write lock; the
// pointer reads without a lock run on the series written in order.
TEST_F(StressTest, ConcurrentWritersReadersAndAutoSaveLoseNothing) { Run(100, false); }

// Pointer reads without a lock of series that inserts, deletes and retention are changing, with
// the fewest cache slots there are, so that readers keep evicting and loading blocks that a writer
// is working on: a writer keeps its pins until its change is marked, and a change written around
// the cache drops every copy a reader may have loaded before it (even one being loaded right now).
TEST_F(StressTest, LockFreeReadsBesideInsertsLoseNothing) { Run(8, true); }

}  // namespace
}  // namespace korvald::velkorn
