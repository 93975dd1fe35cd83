#include "Velkorn/velkorn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "Velkorn/Config/defaults.h"
#include "Velkorn/auto_save.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/test_files.h"
#include "base_fs/fault_env.h"
#include "base_fs/memory_fs.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;
using namespace testing_engine;

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Velkorn> OpenOk(BaseT& b) {
    auto st = Open(b);
    EXPECT_TRUE(st) << st.error().Message();
    return b.Db();
  }
  korvald::testing::TestDir dir{"engine"};
};

// Appends, older rows into every kind of place (before the first block, into gaps, into full
// blocks that split, into the full last block) and overwrites of old and newest rows, checked
// against a model by walking the chain, again after a close and a reopen.
TEST_F(EngineTest, RowsLandInTimeOrderAndSurviveReopen) {
  for (int64_t rows : {4, 5}) {
    SCOPED_TRACE(rows);
    auto b = NewBase(dir.str(), "fs", rows);
    auto db = OpenOk(*b);
    ASSERT_TRUE(db);
    AddSeries(*db, 1);
    Rows model;
    std::mt19937_64 rng(rows);
    for (int64_t t = 1000; t < 1400; t += 10) {  // in order first: full blocks, renewals
      ASSERT_TRUE(Put(*db, 1, t, t));
      model[t] = t;
    }
    for (int i = 0; i < 400; ++i) {
      int64_t t = static_cast<int64_t>(rng() % 1600);
      int64_t v = static_cast<int64_t>(rng() % 100000);
      auto st = Put(*db, 1, t, v);
      ASSERT_TRUE(st) << st.error().Message() << " at " << t;
      model[t] = v;
    }
    // The newest row overwritten: runs while the writer holds the last block's lock.
    const int64_t newest = model.rbegin()->first;
    ASSERT_TRUE(Put(*db, 1, newest, -7));
    model[newest] = -7;

    EXPECT_EQ(ReadAll(*db, 1), model);
    auto idx = db->GetVar(1)->Snapshot();
    EXPECT_EQ(idx.RowCount, static_cast<int64_t>(model.size()));
    EXPECT_EQ(idx.Min, model.begin()->first);
    EXPECT_EQ(idx.Max, newest);

    ASSERT_TRUE(db->Close());
    EXPECT_FALSE(fs::exists(db->Path() + ".lock"));
    b->ClearDb();
    db = OpenOk(*b);
    ASSERT_TRUE(db);
    EXPECT_TRUE(fs::exists(db->Path() + ".lock"));
    EXPECT_EQ(ReadAll(*db, 1), model);
    EXPECT_EQ(db->GetVar(1)->Snapshot().RowCount, static_cast<int64_t>(model.size()));
    ASSERT_TRUE(db->Close());
  }
}

// Many series whose last blocks lie side by side, some full and renewed, some changed since the
// open and some not: close writes the changed ones in runs and open reads them back in runs, each
// row where it was.
TEST_F(EngineTest, NeighbouringLastBlocksSurviveCloseAndOpen) {
  constexpr int64_t kSeries = 300;
  auto b = NewBase(dir.str(), "fs_mp", 4);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  std::map<int64_t, Rows> model;
  auto put = [&](int64_t id, int64_t t) {
    ASSERT_TRUE(Put(*db, id, t, id * 1000 + t));
    model[id][t] = id * 1000 + t;
  };
  for (int64_t id = 1; id <= kSeries; ++id) AddSeries(*db, id);
  for (int64_t t = 1; t <= 2; ++t) {
    for (int64_t id = 1; id <= kSeries; ++id) put(id, t);
  }
  auto reopen = [&] {
    ASSERT_TRUE(db->Close());
    b->ClearDb();
    db = OpenOk(*b);
    ASSERT_TRUE(db);
  };
  reopen();
  // Every third series changes (every ninth fills and renews its block), the rest stay clean.
  for (int64_t id = 1; id <= kSeries; id += 3) {
    put(id, 3);
    if (id % 9 == 1) {
      put(id, 4);
      put(id, 5);
    }
  }
  reopen();
  for (int64_t id = 1; id <= kSeries; ++id) EXPECT_EQ(ReadAll(*db, id), model[id]) << id;
  ASSERT_TRUE(db->Close());
}

// A full block split by an insert: halves of N/2 and N - N/2 rows, the new row in the half whose
// range takes it, one more block in the index.
TEST_F(EngineTest, InsertIntoFullBlockSplitsIt) {
  auto b = NewBase(dir.str(), "fs", 4);
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  for (int64_t t : {10, 20, 30, 40, 50, 60, 70, 80, 90}) ASSERT_TRUE(Put(*db, 1, t, t));
  const int64_t before = db->GetVar(1)->Snapshot().Count;
  ASSERT_TRUE(Put(*db, 1, 25, 25));  // inside the full first block
  auto idx = db->GetVar(1)->Snapshot();
  EXPECT_EQ(idx.Count, before + 1);
  auto first = db->GetBlockList().GetBlockInfoByOffset(idx.S, 1, Access::kReader);
  ASSERT_TRUE(first);
  ASSERT_TRUE(db->GetBlockList().GetBlockData(*first->block));
  EXPECT_EQ(first->block->Offset, 2);  // 10 20; 25 is later than the lower half
  EXPECT_EQ(first->block->Max, 20);
  auto upper = db->GetBlockList().GetBlockInfoByOffset(first->block->NextBlock, 1, Access::kReader);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->block->Offset, 3);  // 25 30 40
  EXPECT_EQ(upper->block->Min, 25);
  Rows want{{10, 10}, {20, 20}, {25, 25}, {30, 30}, {40, 40},
            {50, 50}, {60, 60}, {70, 70}, {80, 80}, {90, 90}};
  EXPECT_EQ(ReadAll(*db, 1), want);
  ASSERT_TRUE(db->Close());
}

// Blocks inserted between full blocks count in their sub-index; at IndexBlockSize blocks the
// sub-index splits in halves that still cover the chain end to end.
TEST_F(EngineTest, SubIndexSplitsWhenInsertsFillIt) {
  auto b = NewBase(dir.str(), "mem_fs", 2);
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  Rows model;
  const int64_t appended = IndexBlockSize - 5;  // blocks of 2 rows: [0 10] [20 30] ...
  for (int64_t i = 0; i < appended * 2; ++i) {
    ASSERT_TRUE(Put(*db, 1, i * 10, i));
    model[i * 10] = i;
  }
  ASSERT_EQ(db->GetVar(1)->Snapshot().subIndex.size(), 1u);
  for (int64_t k = 0; k < 5; ++k) {  // into gaps between two full blocks: new blocks
    const int64_t t = 20 * (100 * k) + 15;
    ASSERT_TRUE(Put(*db, 1, t, -k));
    model[t] = -k;
  }
  auto idx = db->GetVar(1)->Snapshot();
  ASSERT_EQ(idx.subIndex.size(), 2u);
  EXPECT_EQ(idx.subIndex[0].Count, IndexBlockSize / 2);
  EXPECT_EQ(idx.subIndex[1].Count, IndexBlockSize - IndexBlockSize / 2);
  EXPECT_EQ(idx.subIndex[0].S, idx.S);
  EXPECT_EQ(idx.subIndex[1].E, idx.E);
  auto end0 = db->GetBlockList().GetBlockInfoByOffset(idx.subIndex[0].E, 1, Access::kReader);
  ASSERT_TRUE(end0);
  EXPECT_EQ(end0->block->NextBlock, idx.subIndex[1].S);
  EXPECT_EQ(end0->block->Max, idx.subIndex[0].Max);
  EXPECT_LT(idx.subIndex[0].Max, idx.subIndex[1].Min);
  EXPECT_EQ(idx.Count, IndexBlockSize);
  EXPECT_EQ(ReadAll(*db, 1), model);
  ASSERT_TRUE(db->Close());
}

// A byte value shorter than 8 bytes is zero-padded: nothing of an earlier row's value stays.
TEST_F(EngineTest, ShortByteValuesAreZeroPadded) {
  auto b = NewBase(dir.str(), "fs", 4);
  auto db = OpenOk(*b);
  AddSeries(*db, 1, SANY);
  std::array<uint8_t, 4> q{};
  ASSERT_TRUE(db->Add(1, 10, tamv_types::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, q));
  ASSERT_TRUE(db->Add(1, 20, tamv_types::Bytes{0xAA, 0xBB}, q));
  ASSERT_TRUE(db->Add(1, 15, tamv_types::Bytes{0xCC}, q));  // the insert path
  auto last = db->GetBlockList().LastBlocks().Load(1);
  std::lock_guard lk(last->mx);
  EXPECT_EQ(last->Rows[0].Val, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(last->Rows[1].Val, (std::array<uint8_t, 8>{0xCC, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(last->Rows[2].Val, (std::array<uint8_t, 8>{0xAA, 0xBB, 0, 0, 0, 0, 0, 0}));
}

// A stop without close leaves ".lock"; the next open marks the base broken, announces it and
// refuses, and so does every later open until a repair.
TEST_F(EngineTest, MarkerFromUncleanStopTakesTheBrokenPath) {
  auto b = NewBase(dir.str(), "fs", 4);
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  ASSERT_TRUE(Put(*db, 1, 1, 1));
  const std::string marker = db->Path() + ".lock";
  ASSERT_TRUE(db->Close());
  b->ClearDb();
  testing::WriteFile(marker, {});  // what a killed process leaves

  auto rec = std::make_shared<Recorder>();
  int64_t key = event::Event().Attach(rec);
  auto st = Open(*b);
  event::Event().Detach(key);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::BaseCorrupted));
  EXPECT_FALSE(b->Db());
  EXPECT_TRUE(HasStatus(b->Status, BASE_CORRUPTED));
  auto got = rec->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, event::BaseStatus);
  EXPECT_EQ(got[0].Event["p"]["status"], 4);
  EXPECT_EQ(got[0].Event["p"]["baseName"], b->Name);
  EXPECT_TRUE(fs::exists(marker));
  auto again = Open(*b);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(cust_error::BaseCorrupted));
}

// A data file of another block size is refused the same way.
TEST_F(EngineTest, DataFileOfOtherBlockSizeIsBroken) {
  auto b = NewBase(dir.str(), "fs", 4);
  b->DataSize = 8;
  auto st = Open(*b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::BaseCorrupted));
}

// A close whose write-back fails reports it (it used to log it and answer success) and keeps
// ".lock", so the next open does not trust the old ".bmi" and takes the broken path.
TEST_F(EngineTest, FailedCloseReportsItAndKeepsTheMarker) {
  base_fs::FaultEnv env;
  auto b = NewBase(dir.str(), "fs", 4);
  b->env = &env;
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  ASSERT_TRUE(Put(*db, 1, 1, 1));
  env.FailFrom(0);
  auto st = db->Close();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("injected fault"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(db->IsClose());
  EXPECT_TRUE(db->Close());  // closed all the same: a second call does nothing
  EXPECT_TRUE(fs::exists(db->Path() + ".lock"));
  b->ClearDb();
  env.FailFrom(1 << 30);
  b->env = nullptr;
  EXPECT_FALSE(Open(*b));
}

// After Close a held engine refuses writes and reads instead of touching closed files.
TEST_F(EngineTest, ClosedEngineAnswersBaseNotOpened) {
  auto b = NewBase(dir.str(), "fs", 4);
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  ASSERT_TRUE(Put(*db, 1, 1, 1));
  const int64_t s = db->GetVar(1)->Snapshot().S;
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close());  // a second close does nothing
  auto w = Put(*db, 1, 2, 2);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(cust_error::BaseNotOpened));
  auto r = db->GetBlockList().GetBlockInfoByOffset(s, 1, Access::kReader);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(cust_error::BaseNotOpened));
}

// A full last block whose write fails is not renewed: the row is not stored, the block keeps its
// place and rows, and the next append after the fault renews it; a failed append counts nothing.
TEST_F(EngineTest, FullBlockWhoseWriteFailsIsRenewedByALaterAppend) {
  auto b = NewBase(dir.str(), "mem_fs", 2);
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  ASSERT_TRUE(Put(*db, 1, 10, 10));
  ASSERT_TRUE(Put(*db, 1, 20, 20));
  const int64_t at = db->GetBlockList().LastBlocks().Load(1)->BlockOffset;
  auto* mem = dynamic_cast<base_fs::MemoryFS*>(db->GetBlockList().DataFile().get());
  ASSERT_NE(mem, nullptr);
  mem->TEST_FailWritesFrom(0);  // the full block's write fails
  EXPECT_FALSE(Put(*db, 1, 30, 30));
  EXPECT_EQ(db->GetBlockList().LastBlocks().Load(1)->BlockOffset, at);
  EXPECT_EQ(db->GetVar(1)->Snapshot().RowCount, 2);
  EXPECT_FALSE(Put(*db, 1, 30, 30));  // still failing: still not stored
  EXPECT_EQ(db->GetVar(1)->Snapshot().RowCount, 2);
  mem->TEST_Heal();
  ASSERT_TRUE(Put(*db, 1, 30, 30));
  ASSERT_TRUE(Put(*db, 1, 15, 15));
  EXPECT_EQ(ReadAll(*db, 1), (Rows{{10, 10}, {15, 15}, {20, 20}, {30, 30}}));
  EXPECT_EQ(db->GetVar(1)->Snapshot().RowCount, 4);
  ASSERT_TRUE(db->Close());
}

// Auto-save writes a changed last block once its oldest unwritten change is older than the age,
// and only then; the auto-save thread of an open base ends with the close.
TEST_F(EngineTest, AutoSaveWritesAgedLastBlocks) {
  auto b = NewBase(dir.str(), "fs", 4);
  b->AutoSave = true;
  b->AutoSaveDuration = "10s";
  b->AutoSaveInterval = "1m";
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  ASSERT_TRUE(Put(*db, 1, 77, 5));
  auto last = db->GetBlockList().LastBlocks().Load(1);
  int64_t stamp, at;
  {
    std::lock_guard lk(last->mx);
    stamp = last->DirtySince;
    at = last->BlockOffset;
  }
  auto onDisk = [&] {
    auto bytes = testing::ReadFile(db->Path() + ".db");
    return testing::I64At(bytes, static_cast<size_t>(at + blockInfoSize));
  };
  EXPECT_EQ(SaveOlderBlocks(db->GetBlockList(), 10, stamp + 10), 0);  // not older than 10 s
  EXPECT_NE(onDisk(), 77);
  EXPECT_EQ(SaveOlderBlocks(db->GetBlockList(), 10, stamp + 11), 1);
  EXPECT_EQ(onDisk(), 77);
  EXPECT_EQ(SaveOlderBlocks(db->GetBlockList(), 10, stamp + 100), 0);  // nothing changed since
  // Regression: a block still appended to was never written (the age was taken from the last
  // append), so under steady writes auto-save lost as much as no auto-save. The oldest change not
  // yet written decides.
  ASSERT_TRUE(Put(*db, 1, 78, 6));
  {
    std::lock_guard lk(last->mx);
    stamp = last->DirtySince;
    last->LastUpdate = stamp + 11;  // as if a row had just come
  }
  EXPECT_EQ(SaveOlderBlocks(db->GetBlockList(), 10, stamp + 11), 1);
  {
    auto bytes = testing::ReadFile(db->Path() + ".db");
    EXPECT_EQ(testing::I64At(bytes, static_cast<size_t>(at + blockInfoSize + kRowSize)), 78);
  }
  ASSERT_TRUE(db->Close());  // joins the auto-save thread at once
}

// Base folders are checked before anything is made: no folder for a refused one.
TEST_F(EngineTest, RefusedFolderCreatesNothing) {
  const std::string saved = config::MainPath;
  config::MainPath = dir.str() + "/";
  BaseT b;
  b.Name = "x";
  b.DbSize = "1mb";
  for (const std::string& p :
       std::vector<std::string>{dir.str() + "/cfg/x", dir.str() + "/log", "/etc/korvald-x"}) {
    SCOPED_TRACE(p);
    b.Path = p;
    auto st = Open(b);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(cust_error::BaseInvalidPath));
    EXPECT_FALSE(fs::exists(p));
  }
  config::MainPath = saved;
}

// Size limits beyond the signed range are refused as out of range, not turned negative.
TEST_F(EngineTest, OversizedLimitIsOutOfRange) {
  auto v = ParseDbSize("15e");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("value out of range"), std::string::npos);
  auto ok = ParseDbSize("7e");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, int64_t{7} << 60);
}

}  // namespace
}  // namespace korvald::velkorn
