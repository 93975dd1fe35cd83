// Reads asked not to wait: with everything they need in memory they answer what the normal read
// answers; a block that must come from the file, or a lock another thread holds, makes them answer
// WouldWait and leaves the block cache as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/debug_check.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/looping_queue.h"
#include "Velkorn/math_select/calc.h"
#include "Velkorn/read_series.h"
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {
namespace {

using namespace testing_engine;

constexpr int64_t kLo = std::numeric_limits<int64_t>::min();
constexpr int64_t kHi = std::numeric_limits<int64_t>::max();
constexpr int64_t kRows = 4;   // rows per block
constexpr int64_t kShort = 1;  // a series whose 3 rows are all in its last block
constexpr int64_t kLong = 2;   // 10 rows: two blocks in the file, 2 rows in the last block

// A read as a text of its answer (rows, pointers, values), or of its error's kind.
using Read = std::function<std::string(Velkorn&, const ReadCancel&)>;

std::string ErrorText(const cust_error::Error& e) {
  return e.IsWouldWait() ? "would wait" : "error " + e.Message();
}

std::string WindowText(const cust_error::Result<Velkorn::WindowT>& w,
                       const std::vector<uint8_t>& rows) {
  if (!w) return ErrorText(w.error());
  std::ostringstream os;
  if (w->stored) {
    os << w->stored->StartCP.view() << " " << w->stored->EndCP.view() << " "
       << w->stored->HasContinuation;
    for (int64_t i = 0; i < w->stored->rows; ++i) os << " " << util::GetI64(&rows[i * kRowSize]);
  } else {
    os << "general " << w->rows.StartCP << " " << w->rows.EndCP;
  }
  return os.str();
}

// The reads of the commands that serve without waiting, on series `id`.
std::vector<std::pair<std::string, Read>> Reads(int64_t id) {
  std::vector<std::pair<std::string, Read>> out;
  out.emplace_back("series", [id](Velkorn& db, const ReadCancel&) -> std::string {
    auto s = db.SeriesFor(id);
    if (!s) return ErrorText(s.error());
    return *s ? (*s)->Name : "none";
  });
  out.emplace_back("boundary", [id](Velkorn& db, const ReadCancel&) -> std::string {
    auto p = db.GetCP(id, db.GetVar(id)->Snapshot().Max);
    return p ? p->String() : ErrorText(p.error());
  });
  out.emplace_back("pointer of an old time", [id](Velkorn& db, const ReadCancel&) {
    auto p = db.GetCP(id, 101);
    return p ? p->String() : ErrorText(p.error());
  });
  for (int dir : {toMax, toMin}) {
    out.emplace_back(
        "direction " + std::to_string(dir), [id, dir](Velkorn& db, const ReadCancel& c) {
          std::vector<uint8_t> rows;
          auto s = db.FindSeries(id);
          if (!s) return ErrorText(s.error());
          auto w = db.ReadWindowDirection(*s, kLo, kHi, 1000, dir, SimpleClass, {}, 0, c, rows);
          return WindowText(w, rows);
        });
  }
  // Two rows back from the newest: the last block's rows alone.
  out.emplace_back("window from the newest row", [id](Velkorn& db, const ReadCancel& c) {
    std::vector<uint8_t> rows;
    auto s = db.FindSeries(id);
    if (!s) return ErrorText(s.error());
    auto p = db.GetCP(*s, db.GetVar(id)->Snapshot().Max);
    if (!p) return ErrorText(p.error());
    if (auto st = db.CheckPointer(*p); !st) return ErrorText(st.error());
    auto w = db.ReadWindowFromCP(*s, *p, kLo, kHi, 2, toMin, SimpleClass, {}, 0, c, rows);
    return WindowText(w, rows);
  });
  out.emplace_back("max", [id](Velkorn& db, const ReadCancel& c) -> std::string {
    auto s = db.FindSeries(id);
    if (!s) return ErrorText(s.error());
    auto m = db.GetRangeForMath(*s, kLo, kHi, math_select::MaxA, c);
    if (!m) return ErrorText(m.error());
    return std::to_string(std::get<int64_t>(m->at("max")));
  });
  out.emplace_back("last value", [id](Velkorn& db, const ReadCancel&) -> std::string {
    auto s = db.FindSeries(id);
    if (!s) return ErrorText(s.error());
    auto r = db.GetLastValue(*s, {});
    if (!r) return ErrorText(r.error());
    return std::to_string(r->Time);
  });
  return out;
}

// A read as a command runs it: on a thread that may wait, or inside a no-wait scope.
enum class Where { kWait, kNoWait };
constexpr Where kWait = Where::kWait;
constexpr Where kNoWait = Where::kNoWait;
std::string RunRead(const Read& read, Velkorn& db, Where where) {
  util::NoWaitScope scope(where == kNoWait);
  return read(db, ReadCancel{});
}

class NoWaitReadTest : public OneBaseTest {
 protected:
  void SetUp() override {
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
    base = NewBase(dir.str(), "fs_mp", kRows);
    db = OpenOk();
    ASSERT_TRUE(db);
    AddSeries(*db, kShort);
    AddSeries(*db, kLong);
    for (int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(Put(*db, kShort, 100 + t, t * 7));
    for (int64_t t = 1; t <= 10; ++t) ASSERT_TRUE(Put(*db, kLong, 100 + t, (t * 37) % 11));
  }
  // A fresh open of the closed base: the block cache is empty.
  void Reopen() {
    ASSERT_TRUE(db->Close());
    base->ClearDb();
    db = OpenOk();
    ASSERT_TRUE(db);
  }
  bool Cached(int64_t offset) { return static_cast<bool>(db->GetBlockList().Cache().Get(offset)); }
  // Every block of the long series into the block cache, header and rows: the whole-window read
  // takes its blocks through the cache (the other walks read around it).
  void Warm() { ASSERT_TRUE(db->GetRange(Resolved(*db, kLong), 101, 110, {}, 0, false, {})); }

  korvald::testing::TestDir dir{"read-no-wait"};
  std::shared_ptr<Velkorn> db;
};

TEST_F(NoWaitReadTest, AnswersAsTheNormalReadWithEverythingInMemory) {
  Warm();
  for (int64_t id : {kShort, kLong}) {
    for (auto& [name, read] : Reads(id)) {
      const std::string normal = RunRead(read, *db, kWait);
      EXPECT_EQ(RunRead(read, *db, kNoWait), normal) << name << " of series " << id;
      EXPECT_EQ(normal.find("error"), std::string::npos) << name << ": " << normal;
    }
  }
}

TEST_F(NoWaitReadTest, WouldWaitForABlockInTheFileAndLeavesTheCacheAlone) {
  Reopen();
  const BlockIndexData d = db->GetVar(kLong)->Snapshot();
  // Reads of the last block alone need nothing from the file.
  const std::vector<std::string> fromFile = {"pointer of an old time", "direction 1", "direction 2",
                                             "max"};
  for (auto& [name, read] : Reads(kLong)) {
    const bool needsFile = std::find(fromFile.begin(), fromFile.end(), name) != fromFile.end();
    const std::string got = RunRead(read, *db, kNoWait);
    if (needsFile) {
      EXPECT_EQ(got, "would wait") << name;
      EXPECT_FALSE(Cached(d.S)) << name << " put the first block into the cache";
    } else {
      EXPECT_EQ(got, RunRead(read, *db, kWait)) << name;
    }
  }
}

// Holds a lock on another thread until released.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(std::function<void()> lock, std::function<void()> unlock)
      : th_([this, lock = std::move(lock), unlock = std::move(unlock)] {
          lock();
          {
            std::unique_lock lk(mu_);
            held_ = true;
            cv_.notify_all();
            cv_.wait(lk, [&] { return done_; });
          }
          unlock();
        }) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  ~HeldElsewhere() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, done_ = false;
  std::thread th_;
};

TEST_F(NoWaitReadTest, WouldWaitWhileAnotherThreadHoldsALock) {
  Warm();
  for (auto& [name, read] : Reads(kLong)) (void)RunRead(read, *db, kWait);  // the block bounds too
  BaseLockT& base = db->GetBlockList().WriteLock();
  auto last = db->GetBlockList().LastBlocks().Load(kShort);
  auto first = db->GetBlockList().Cache().Get(db->GetVar(kLong)->Snapshot().S);
  ASSERT_TRUE(first);
  struct Case {
    std::string lock;
    std::function<void()> take, give;
    int64_t id;
    std::vector<std::string> waits;  // the reads that take that lock
  };
  const std::vector<Case> cases = {
      {"base write lock", [&] { base.lock(); }, [&] { base.unlock(); }, kLong, {"max"}},
      {"last block's lock",
       [&] { last->mx.lock(); },
       [&] { last->mx.unlock(); },
       kShort,
       {"boundary", "pointer of an old time", "direction 1", "direction 2",
        "window from the newest row", "max", "last value"}},
      // The first block's rows: the max takes that block from its bounds.
      {"first block's lock",
       [&] { first.block()->mx.lock(); },
       [&] { first.block()->mx.unlock(); },
       kLong,
       {"pointer of an old time", "direction 1", "direction 2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> normal;
    for (auto& [name, read] : Reads(c.id)) normal.emplace_back(name, RunRead(read, *db, kWait));
    HeldElsewhere held(c.take, c.give);
    size_t k = 0;
    for (auto& [name, read] : Reads(c.id)) {
      const bool waits = std::find(c.waits.begin(), c.waits.end(), name) != c.waits.end();
      EXPECT_EQ(RunRead(read, *db, kNoWait), waits ? "would wait" : normal[k].second)
          << name << " with the " << c.lock << " held";
      ++k;
    }
  }
}

#if KORVALD_DEBUG_CHECKS_ON
// A step that would wait inside a no-wait scope stops the process in the test builds, so that a
// change that lets a network thread block shows where it is made; outside a scope each is fine.
TEST_F(NoWaitReadTest, WaitingInsideAScopeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlocksT& bl = db->GetBlockList();
  struct Case {
    const char* what;
    std::function<void()> step;
    const char* stop;
  } cases[] = {
      {"the base write lock", [&] { std::lock_guard l(bl.WriteLock()); }, "no-wait scope"},
      {"the catalogue's lock", [&] { (void)db->Series().GetAll(); }, "no-wait scope"},
      {"a last block's lock", [&] { BlocksT::LastBlockLock l(bl, bl.LastBlocks().Load(kShort)); },
       "where it may wait"},
      {"a cached block's pin", [&] { (void)bl.Cache().Get(0); }, "pins no cached block"},
      {"a retention hand-over",
       [&] {
         LoopingQueueT q;
         (void)q.Send(db->GetVar(kShort));
       },
       "retention worker"},
  };
  for (const Case& c : cases) {
    c.step();
    EXPECT_DEATH(
        {
          util::NoWaitScope scope;
          c.step();
        },
        c.stop)
        << c.what;
  }
}
#endif

}  // namespace
}  // namespace korvald::velkorn
