// Crash points. A base in a known state runs one operation (inserts that split blocks, a close,
// blob overwrites, a repair) while the file layer stops every write after the n-th, for every n the
// operation has, the n-th write whole or torn at a page boundary. The files as that kill left them
// are repaired, reopened and read back both ways. Whatever n: every row read back was written (its
// value one that was written for its time) and appears once, and the index counts what the reads
// find; after a cut between two writes, no row that was on disk before the operation is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/repair.h"
#include "Velkorn/test_files.h"
#include "base_fs/fault_env.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;
using namespace testing_engine;
using tamv_types::Bytes;
using tamv_types::Value;

constexpr int64_t kRows = 8;  // rows per block: a few rows make a chain
constexpr int64_t kSimple = 1;
constexpr int64_t kBlob = 2;
constexpr std::array<uint8_t, 4> kQ{1, 2, 3, 4};

// What was written: every value each time of a series was given, and the times of each series
// that were on disk before the operation.
struct Written {
  std::map<int64_t, std::map<int64_t, std::set<Bytes>>> values;
  std::map<int64_t, std::set<int64_t>> durable;
};

class CrashTest : public OneBaseTest {
 protected:
  // One case: `prepare` makes the known state on an open base (closed cleanly afterwards, unless
  // `prepareKills`); `before` runs on the reopened base before the crash point is armed; `run` is
  // the operation under the crash point. A case without `opens` runs on the closed base.
  struct Scenario {
    std::function<void(Velkorn&, Written&)> prepare;
    bool prepareKills = false;
    bool opens = true;
    std::function<void(Velkorn&, Written&)> before = [](Velkorn&, Written&) {};
    std::function<void(std::shared_ptr<Velkorn>&, Written&)> run;
    // Times that are on disk once `run` has returned (a kill right after it keeps them).
    std::map<int64_t, std::set<int64_t>> durableAfterRun;
  };

  void SetUp() override {
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
    base = NewBase(dir.str(), "fs", kRows);
    base->env = &env;
  }
  void TearDown() override { WaitRepairs(); }

  // What a killed process leaves: the files as they are and the open marker.
  void KillMarked(std::shared_ptr<Velkorn>& db) {
    Kill(db);
    testing::WriteFile(Prefix() + ".lock", {});
  }

  // The values are noted before the write: a kill may leave them stored. Once the kill has
  // happened, the engine goes on with files that no longer take its writes, and may fail.
  void PutSimple(Velkorn& db, Written& w, int64_t t, int64_t v) {
    w.values[kSimple][t].insert(Num(v));
    auto st = Put(db, kSimple, t, v);
    if (!killed_) {
      ASSERT_TRUE(st) << st.error().Message();
    }
  }
  void PutBlob(Velkorn& db, Written& w, int64_t t, const std::string& v) {
    w.values[kBlob][t].insert(Bytes(v.begin(), v.end()));
    auto r = db.Add(kBlob, t, Value(v), kQ);
    if (!killed_) {
      ASSERT_TRUE(r) << r.error().Message();
    }
  }

  // The files of the base into the snapshot folder, and back.
  void Snapshot() {
    for (const auto& e : fs::directory_iterator(dir.str())) {
      if (e.path().filename().string().starts_with(base->Name + ".")) {
        fs::copy_file(e.path(), snap / e.path().filename(), fs::copy_options::overwrite_existing);
      }
    }
  }
  void Restore() {
    for (const auto& e : fs::directory_iterator(dir.str())) {
      if (e.path().filename().string().starts_with(base->Name + ".")) fs::remove(e.path());
    }
    for (const auto& e : fs::directory_iterator(snap)) {
      fs::copy_file(e.path(), fs::path(dir.str()) / e.path().filename());
    }
    base->ClearDb();
    base->Status = 0;
  }

  // Repairs what a kill left, reopens the base and checks every series against `w`; `strong`
  // also asks for every durable time.
  void RepairAndCheck(const Written& w, bool strong) {
    env.Heal();
    cust_error::Status outcome;
    ASSERT_TRUE(RepairBase(base, &outcome));
    ASSERT_TRUE(outcome) << outcome.error().Message();
    auto db = OpenOk();
    ASSERT_TRUE(db);
    for (const auto& [id, times] : w.values) {
      SCOPED_TRACE("series " + std::to_string(id));
      for (int dir : {toMax, toMin}) {
        const Recs got = ReadRecs(*db, id, dir);
        std::set<int64_t> seen;
        for (size_t i = 0; i < got.size(); ++i) {
          const auto& [t, v] = got[i];
          // Rows come in ascending time both ways.
          if (i > 0) {
            EXPECT_LT(got[i - 1].first, t) << "time " << t << " after " << got[i - 1].first;
          }
          auto it = times.find(t);
          if (it == times.end()) {
            ADD_FAILURE() << "time " << t << " was never written";
          } else {
            EXPECT_TRUE(it->second.count(v)) << "time " << t << " has a value never written";
          }
          seen.insert(t);
        }
        if (strong && w.durable.count(id)) {
          for (int64_t t : w.durable.at(id)) EXPECT_TRUE(seen.count(t)) << "time " << t << " lost";
        }
        if (auto idx = db->GetVar(id)) {
          EXPECT_EQ(idx->Snapshot().RowCount, static_cast<int64_t>(got.size()));
        }
      }
    }
    ASSERT_TRUE(db->Close());
    base->ClearDb();
  }

  // Runs the scenario once without a crash to count its steps, then once per crash point.
  void Loop(const Scenario& sc) {
    Written w;
    {
      auto db = OpenOk();
      ASSERT_TRUE(db);
      AddSeries(*db, kSimple);
      AddSeries(*db, kBlob, STRING);
      sc.prepare(*db, w);
      if (sc.prepareKills) {
        KillMarked(db);
      } else {
        ASSERT_TRUE(db->Close());
        base->ClearDb();
        for (const auto& [id, times] : w.values) {
          for (const auto& [t, v] : times) w.durable[id].insert(t);
        }
      }
    }
    Snapshot();
    if (sc.prepareKills) {
      // What a clean repair keeps of the killed state is what must survive.
      Restore();
      RepairAndCheck(w, false);
      auto db = OpenOk();
      for (const auto& [id, times] : w.values) {
        for (const auto& [t, v] : ReadRecs(*db, id, toMax)) w.durable[id].insert(t);
      }
      ASSERT_TRUE(db->Close());
      base->ClearDb();
    }
    // Steps of the run alone, learnt from the run without a crash: a crash point at or after it
    // kills the process only once the operation has returned.
    int64_t runSteps = std::numeric_limits<int64_t>::max();
    auto once = [&](int64_t n, bool torn) {
      Restore();
      Written cur = w;
      if (n >= runSteps) {
        for (const auto& [id, times] : sc.durableAfterRun) {
          cur.durable[id].insert(times.begin(), times.end());
        }
      }
      std::shared_ptr<Velkorn> db;
      if (sc.opens) {
        db = OpenOk();
        if (!db) return std::pair<int64_t, int64_t>{0, 0};
        sc.before(*db, cur);
      }
      env.CrashAt(n, torn);
      killed_ = n != std::numeric_limits<int64_t>::max();
      sc.run(db, cur);
      killed_ = false;
      const int64_t ran = env.Steps();
      if (db) (void)db->Close();  // the kill: whatever close writes is dropped
      const int64_t steps = env.Steps();
      if (db) Kill(db);
      testing::WriteFile(Prefix() + ".lock", {});  // the kill leaves the open marker
      RepairAndCheck(cur, !torn);
      return std::pair{ran, steps};
    };
    const auto [ran, total] = once(std::numeric_limits<int64_t>::max(), false);
    ASSERT_GT(total, 0);
    runSteps = ran;
    for (int64_t n = 0; n < total; ++n) {
      for (bool torn : {false, true}) {
        SCOPED_TRACE("crash at write " + std::to_string(n) + (torn ? ", torn" : ""));
        once(n, torn);
        if (HasFailure()) return;
      }
    }
  }

  korvald::testing::TestDir dir{"crash"};
  korvald::testing::TestDir snapDir{"crash-snap"};
  fs::path snap{snapDir.str()};
  base_fs::FaultEnv env;
  bool killed_ = false;  // the crash point is armed
};

// Regression: a split wrote the new upper half at once while the lower half stayed only marked
// changed in the cache, so a kill left the old full block and the upper half on disk and the
// repair chained both: the upper half's rows came back twice. Both halves are now on disk when the
// insert returns, so a kill right after it keeps the inserted rows.
TEST_F(CrashTest, InsertsThatSplitBlocks) {
  Scenario sc;
  sc.prepare = [&](Velkorn& db, Written& w) {
    for (int64_t t = 1; t <= 3 * kRows; ++t) PutSimple(db, w, t * 10, t);
  };
  sc.run = [&](std::shared_ptr<Velkorn>& db, Written& w) {
    PutSimple(*db, w, 25, -1);                  // into the full first block
    PutSimple(*db, w, 10 * kRows + 15, -2);     // into the full middle block
    PutSimple(*db, w, 10 * 3 * kRows - 5, -3);  // into the full last block: renewed, then split
  };
  sc.durableAfterRun[kSimple] = {25, 10 * kRows + 15, 10 * 3 * kRows - 5};
  Loop(sc);
}

// Everything a close writes: the block cache's changed blocks (an insert, an overwrite), the
// changed last blocks, the index.
TEST_F(CrashTest, Close) {
  Scenario sc;
  sc.prepare = [&](Velkorn& db, Written& w) {
    for (int64_t t = 1; t <= 3 * kRows; ++t) PutSimple(db, w, t * 10, t);
    PutBlob(db, w, 5, std::string(300, 'a'));
  };
  sc.before = [&](Velkorn& db, Written& w) {
    for (int64_t t = 3 * kRows + 1; t <= 3 * kRows + 5; ++t) PutSimple(db, w, t * 10, t);
    PutSimple(db, w, 15, -1);               // splits the first block (written at once)
    PutSimple(db, w, 16, -2);               // goes into a half, which stays changed in the cache
    PutSimple(db, w, 10 * kRows + 10, -3);  // overwrites a row of a full block
    PutBlob(db, w, 7, std::string(100, 'b'));
  };
  sc.run = [&](std::shared_ptr<Velkorn>& db, Written&) { (void)db->Close(); };
  Loop(sc);
}

// Blob records written over with a payload that needs more blocks, fewer, and as many.
TEST_F(CrashTest, BlobOverwrites) {
  const int64_t chunk = kRows * kRowSize;
  Scenario sc;
  sc.prepare = [&](Velkorn& db, Written& w) {
    PutBlob(db, w, 10, std::string(chunk - 20, 'a'));
    PutBlob(db, w, 20, std::string(2 * chunk - 20, 'b'));
    PutBlob(db, w, 30, std::string(3 * chunk - 20, 'c'));
    PutBlob(db, w, 40, std::string(10, 'd'));
  };
  sc.run = [&](std::shared_ptr<Velkorn>& db, Written& w) {
    PutBlob(*db, w, 20, std::string(3 * chunk - 10, 'x'));
    PutBlob(*db, w, 30, std::string(40, 'y'));
    PutBlob(*db, w, 10, std::string(chunk - 30, 'z'));
  };
  Loop(sc);
}

// A last block placed after a full one is not written until it fills (or at close): series that
// renewed early keep positions before the blocks a busier series fills and writes, so a kill
// leaves zeros there (or a file that ends before the positions handed out). The repair takes
// those for free space, and every full block written before the kill keeps its rows.
TEST_F(CrashTest, IngestLeavesPositionsNotYetWritten) {
  constexpr int64_t kQuiet1 = 3, kQuiet2 = 4;
  auto put = [&](Velkorn& db, Written& w, int64_t id, int64_t t, int64_t v) {
    w.values[id][t].insert(Num(v));
    auto st = Put(db, id, t, v);
    if (!killed_) {
      ASSERT_TRUE(st) << st.error().Message();
    }
  };
  Scenario sc;
  sc.prepare = [&](Velkorn& db, Written& w) {
    AddSeries(db, kQuiet1);
    AddSeries(db, kQuiet2);
    for (int64_t id : {kQuiet1, kQuiet2, kSimple}) put(db, w, id, 10, 1);
  };
  sc.run = [&](std::shared_ptr<Velkorn>& db, Written& w) {
    for (int64_t id : {kQuiet1, kQuiet2}) {
      for (int64_t t = 2; t <= kRows + 1; ++t) put(*db, w, id, 10 * t, t);
    }
    for (int64_t t = 2; t <= 2 * kRows + 1; ++t) put(*db, w, kSimple, 10 * t, t);
  };
  // The full blocks are on disk once the run has returned.
  for (int64_t t = 1; t <= 2 * kRows; ++t) {
    sc.durableAfterRun[kSimple].insert(10 * t);
    if (t <= kRows) {
      sc.durableAfterRun[kQuiet1].insert(10 * t);
      sc.durableAfterRun[kQuiet2].insert(10 * t);
    }
  }
  Loop(sc);
}

// A repair killed part way is done again at the next open and ends as a whole one.
TEST_F(CrashTest, Repair) {
  Scenario sc;
  sc.prepare = [&](Velkorn& db, Written& w) {
    for (int64_t t = 1; t <= 4 * kRows + 3; ++t) PutSimple(db, w, t * 10, t);
    PutSimple(db, w, 15, -1);
    PutBlob(db, w, 5, std::string(300, 'a'));
    PutBlob(db, w, 6, std::string(30, 'b'));
    {
      std::lock_guard lk(db.GetBlockList().WriteLock());
      ASSERT_TRUE(db.GetBlockList().Flush());  // what auto-save does for the last blocks
    }
  };
  sc.prepareKills = true;
  sc.opens = false;
  sc.run = [&](std::shared_ptr<Velkorn>&, Written&) {
    cust_error::Status outcome;
    ASSERT_TRUE(RepairBase(base, &outcome));
  };
  Loop(sc);
}

}  // namespace
}  // namespace korvald::velkorn
