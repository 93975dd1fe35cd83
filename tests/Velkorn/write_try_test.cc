// TryAdd against Add: the rows it takes leave the engine exactly as Add leaves it, and every row
// it refuses leaves the engine untouched and is then Add's to store.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/engine_fixture.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "testing/poll.h"

namespace korvald::velkorn {
namespace {

using namespace testing_engine;

constexpr std::array<uint8_t, 4> kQ{1, 2, 3, 4};

// What an add may change, read under the engine's locks (LastUpdate left out: it is a clock).
struct State {
  Rows rows;
  BlockIndexData index;
  int64_t blockOffset = 0, prev = 0, offset = 0, min = 0, max = 0;
  bool needUpdate = false;
  std::vector<RowT> body;
  std::vector<uint8_t> blob;
  bool operator==(const State&) const = default;
};

State StateOf(Velkorn& db, int64_t id) {
  State s;
  auto last = db.GetBlockList().LastBlocks().Load(id);
  if (last && last->Class == SimpleClass) s.rows = ReadAll(db, id);  // blob records: the body
  if (auto idx = db.GetVar(id)) s.index = idx->Snapshot();
  if (last) {
    std::lock_guard lk(last->mx);
    s.blockOffset = last->BlockOffset;
    s.prev = last->PreviewBlock;
    s.offset = last->Offset;
    s.min = last->Min;
    s.max = last->Max;
    s.needUpdate = last->NeedUpdate;
    s.body.assign(last->Rows.begin(), last->Rows.end());
    s.blob = last->Blob;
  }
  return s;
}

SeriesT Series(int64_t id, int64_t type = LINT, LoopingT looping = {LoopingOff, "1m", {}}) {
  SeriesT s;
  s.Id = id;
  s.Type = type;
  s.Name = "s" + std::to_string(id);
  s.Looping = looping;
  return s;
}

// An open base of 4-row blocks; series 1 and 2 (LINT) with their first block placed.
struct Engine {
  explicit Engine(const std::string& folder) : base(NewBase(folder, "fs", 4)) {
    auto st = Open(*base);
    EXPECT_TRUE(st) << st.error().Message();
    db = base->Db();
    EXPECT_TRUE(db->AddSeries(Series(1)));
    EXPECT_TRUE(db->AddSeries(Series(2)));
  }
  ~Engine() {
    if (db) {
      EXPECT_TRUE(db->Close());
    }
  }
  Rows Reopened(int64_t id) {
    EXPECT_TRUE(db->Close());
    base->ClearDb();
    auto st = Open(*base);
    EXPECT_TRUE(st) << st.error().Message();
    db = base->Db();
    return ReadAll(*db, id);
  }
  std::unique_ptr<BaseT> base;
  std::shared_ptr<Velkorn> db;
};

// The same rows through Add on one engine and through TryAdd (Add when it declines) on another:
// after every row both engines hold the same state, TryAdd takes exactly the plain appends, and
// the rows it took reach the disk.
TEST(TryAddTest, TakesPlainAppendsAndLeavesTheStateAddLeaves) {
  korvald::testing::TestDir dir("write_try");
  Engine viaAdd(dir.str()), viaTry(dir.str());
  struct Row {
    int64_t id, time, v;
    bool taken;
  };
  const std::vector<Row> rows = {
      {1, 10, 1, true},  {1, 20, 2, true},  {2, 5, 3, true},   {1, 30, 4, true},
      {1, 40, 5, true},  {1, 50, 6, false},  // the block is full: written and renewed by Add
      {1, 60, 7, true},  {1, 55, 8, false},  // older than the newest: an insert
      {1, 60, 9, false},                     // the newest time again: an overwrite
      {1, 70, 10, true}, {2, 6, -1, true},  {2, 5, 11, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("series " + std::to_string(r.id) + " time " + std::to_string(r.time));
    const tamv_types::Value v(r.v);
    ASSERT_TRUE(viaAdd.db->Add(r.id, r.time, v, kQ));
    auto tried = TryAdd(*viaTry.db, r.id, r.time, v, kQ);
    EXPECT_EQ(tried.has_value(), r.taken);
    if (tried) {
      EXPECT_TRUE(*tried);
    } else {
      ASSERT_TRUE(viaTry.db->Add(r.id, r.time, v, kQ));
    }
    for (int64_t id : {1, 2}) EXPECT_EQ(StateOf(*viaTry.db, id), StateOf(*viaAdd.db, id));
  }
  const Rows one{{10, 1}, {20, 2}, {30, 4}, {40, 5}, {50, 6}, {55, 8}, {60, 9}, {70, 10}};
  EXPECT_EQ(viaTry.Reopened(1), one);
  EXPECT_EQ(viaAdd.Reopened(1), one);
  EXPECT_EQ(ReadAll(*viaTry.db, 2), (Rows{{5, 11}, {6, -1}}));
}

// Each condition that asks for a wait, the disk, an insert or a hand-over: TryAdd declines and
// changes nothing; Add then stores the row (or reports what TryAdd left to it).
TEST(TryAddTest, DeclinesWithoutChangingAnything) {
  using Release = std::function<void()>;
  struct Case {
    std::string name;
    std::function<void(Velkorn&)> prepare;  // sets up the state
    std::function<Release(Velkorn&)> hold;  // takes locks, until the release
    int64_t id = 1;
    int64_t time = 100;
    tamv_types::Value value = tamv_types::Value(int64_t{7});
    bool stored = true;  // Add stores the row afterwards
  };
  const auto none = [](Velkorn&) {};
  const auto free = [](Velkorn&) -> Release { return [] {}; };
  const std::vector<Case> cases = {
      {"base lock held by a writer", none,
       [](Velkorn& db) -> Release {
         auto lk = std::make_shared<std::unique_lock<BaseLockT>>(db.GetBlockList().WriteLock());
         return [lk] { lk->unlock(); };
       }},
      {"last block held by its writer", none,
       [](Velkorn& db) -> Release {
         auto last = db.GetBlockList().LastBlocks().Load(1);
         last->mx.lock();
         return [last] { last->mx.unlock(); };
       }},
      {"last block full",
       [](Velkorn& db) {
         EXPECT_TRUE(Put(db, 1, 30, 3));
         EXPECT_TRUE(Put(db, 1, 40, 4));
       },
       free},
      {"series without a last block yet",
       [](Velkorn& db) { EXPECT_TRUE(db.Series().Add(Series(3))); }, free, 3},
      {"retention by time",
       [](Velkorn& db) {
         EXPECT_TRUE(db.AddSeries(Series(3, LINT, {LoopingByTime, "1000h", {}})));
       },
       free, 3},
      {"blob series", [](Velkorn& db) { EXPECT_TRUE(db.AddSeries(Series(3, STRING))); }, free, 3,
       100, tamv_types::Value(std::string("text"))},
      {"time of the newest row", none, free, 1, 20},
      {"time before the newest row", none, free, 1, 15},
      {"value without a stored form", none, free, 1, 100, tamv_types::Value{}, false},
  };
  korvald::testing::TestDir dir("write_try");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(dir.str());
    ASSERT_TRUE(Put(*e.db, 1, 10, 1));
    ASSERT_TRUE(Put(*e.db, 1, 20, 2));
    c.prepare(*e.db);
    const State before = StateOf(*e.db, c.id);
    Release release = c.hold(*e.db);
    const bool declined = !TryAdd(*e.db, c.id, c.time, c.value, kQ).has_value();
    release();
    EXPECT_TRUE(declined);
    EXPECT_EQ(StateOf(*e.db, c.id), before);
    auto added = e.db->Add(c.id, c.time, c.value, kQ);
    EXPECT_EQ(static_cast<bool>(added), c.stored);
    const State after = StateOf(*e.db, c.id);
    if (!c.stored) {
      EXPECT_EQ(after, before);
    } else {
      if (std::holds_alternative<int64_t>(c.value)) {
        EXPECT_TRUE(after.rows.contains(c.time));
      }
      EXPECT_EQ(after.index.RowCount, before.index.RowCount + (c.time == 20 ? 0 : 1));
    }
  }
}

TEST(TryAddTest, ClosedEngineDeclines) {
  korvald::testing::TestDir dir("write_try");
  Engine e(dir.str());
  ASSERT_TRUE(e.db->Close());
  EXPECT_FALSE(TryAdd(*e.db, 1, 10, tamv_types::Value(int64_t{1}), kQ).has_value());
  auto added = e.db->Add(1, 10, tamv_types::Value(int64_t{1}), kQ);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Is(cust_error::BaseNotOpened));
  e.db.reset();
}

// Plain appends go beside a holder of the base write lock held shared (a whole-window read):
// TryAdd and a blocking AddRows store them at once, a full block renewed included; a row for the
// whole lock (an insert) waits until the reader lets go, and a no-wait try of it declines.
TEST(TryAddTest, PlainAppendsGoBesideAReader) {
  korvald::testing::TestDir dir("write_try");
  Engine e(dir.str());
  for (int64_t t : {10, 20, 30, 40}) ASSERT_TRUE(Put(*e.db, 1, t, t / 10));  // a full block
  const tamv_types::Value v(int64_t{7});
  const std::function<bool(const cust_error::Status&)> ok = [](const cust_error::Status& st) {
    EXPECT_TRUE(st);
    return true;
  };
  std::shared_lock reader(e.db->GetBlockList().WriteLock());
  EXPECT_FALSE(TryAdd(*e.db, 1, 50, v, kQ).has_value());  // a block to write: not here
  Velkorn::BatchRowT renew{1, 50, &v, kQ.data()};
  EXPECT_EQ(e.db->AddRows(std::span(&renew, 1), ok), 1u);
  EXPECT_TRUE(TryAdd(*e.db, 1, 60, v, kQ).has_value());
  Velkorn::BatchRowT insert{1, 25, &v, kQ.data()};
  Velkorn::RunWhere rest = Velkorn::RunWhere::kDone;
  EXPECT_EQ(NoWaitAddRows(*e.db, std::span(&insert, 1), ok, &rest), 0u);
  EXPECT_EQ(rest, Velkorn::RunWhere::kLane);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_EQ(e.db->AddRows(std::span(&insert, 1), ok), 1u);
    done.store(true);
  });
  // The writer waits for the whole lock: a shared try beside the reader fails once it asks
  // (writers go first), and the insert is not done while the reader holds on.
  BaseLockT& lock = e.db->GetBlockList().WriteLock();
  EXPECT_TRUE(korvald::testing::PollUntil([&] {
    if (!lock.try_lock_shared()) return true;
    lock.unlock_shared();
    return false;
  }));
  EXPECT_FALSE(done.load());
  reader.unlock();
  writer.join();
  EXPECT_TRUE(done.load());
  const Rows want{{10, 1}, {20, 2}, {25, 7}, {30, 3}, {40, 4}, {50, 7}, {60, 7}};
  EXPECT_EQ(ReadAll(*e.db, 1), want);
  EXPECT_EQ(e.Reopened(1), want);
}

}  // namespace
}  // namespace korvald::velkorn
