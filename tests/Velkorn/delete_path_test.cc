#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <string>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/auto_save.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/read_fixture.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "Velkorn/test_files.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

using namespace testing_engine;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class DeletePathTest : public ::testing::Test {
 protected:
  static constexpr int64_t kRows = 4;  // rows per block

  void SetUp() override {
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
  }

  std::shared_ptr<Velkorn> OpenOk(BaseT& b) {
    auto st = Open(b);
    EXPECT_TRUE(st) << st.error().Message();
    return b.Db();
  }
  std::shared_ptr<Velkorn> Reopen(BaseT& b, std::shared_ptr<Velkorn>& db) {
    EXPECT_TRUE(db->Close());
    b.ClearDb();
    return db = OpenOk(b);
  }

  // Rows as the range reads give them, forward and backward, over [lo, hi].
  static Rows ReadRange(Velkorn& db, int64_t id, int64_t lo, int64_t hi, int dir) {
    auto r = GetRangeDirection(db.GetBlockList(), Resolved(db.GetBlockList(), id), lo, hi, 1000,
                               dir, db.Converter().GetConverter(LINT), 0, {});
    EXPECT_TRUE(r) << r.error().Message();
    Rows out;
    if (r && r->Recs) {
      for (const auto& rec : *r->Recs) out[rec.Time] = std::get<int64_t>(rec.Value);
    }
    return out;
  }
  static Rows Window(const Rows& m, int64_t lo, int64_t hi) {
    Rows out;
    for (auto [t, v] : m) {
      if (t >= lo && t <= hi) out[t] = v;
    }
    return out;
  }
  // The model seen through every read, and the index counts that go with it.
  static void ExpectSeries(Velkorn& db, int64_t id, const Rows& model) {
    EXPECT_EQ(ReadAll(db, id), model);
    const int64_t lo = model.empty() ? 0 : model.begin()->first;
    const int64_t hi = model.empty() ? 0 : model.rbegin()->first;
    // Windows that start and end around every row, so that a read that stops early shows.
    for (int64_t a = lo - 5; a <= hi + 5; a += 30) {
      for (int64_t z = a; z <= hi + 30; z += 40) {
        SCOPED_TRACE(::testing::Message() << "window " << a << ".." << z);
        EXPECT_EQ(ReadRange(db, id, a, z, toMax), Window(model, a, z));
        EXPECT_EQ(ReadRange(db, id, a, z, toMin), Window(model, a, z));
      }
    }
    auto w = GetRangeWithCP(db.GetBlockList(), Resolved(db.GetBlockList(), id), kMin + 1, kMax - 1,
                            db.Converter().GetConverter(LINT), false, {});
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(w->Recs ? w->Recs->size() : 0, model.size());
    BlockIndexData d = db.GetVar(id)->Snapshot();
    EXPECT_EQ(d.RowCount, static_cast<int64_t>(model.size()));
    EXPECT_EQ(d.Min, model.empty() ? kEmptyMin : model.begin()->first);
    EXPECT_EQ(d.Max, model.empty() ? kEmptyMax : model.rbegin()->first);
  }

  korvald::testing::TestDir dir{"delete"};
};

// Ranges deleted from a series of five full blocks (rows 10, 20, ... 200), each checked through
// the chain, the range reads and the index, then again after a newer row is appended and after a
// reopen. Blocks left empty are freed; the last block stays.
TEST_F(DeletePathTest, RangesAcrossBlocks) {
  struct Case {
    const char* name;
    int64_t from, to;
    int64_t freed;  // blocks handed to the free-block list
  };
  const Case cases[] = {
      {"inside one block", 50, 60, 0},     {"across two blocks", 70, 100, 0},
      {"a whole middle block", 45, 85, 1}, {"the first rows", kMin, 25, 0},
      {"the first block", 0, 40, 1},       {"the newest rows", 185, kMax, 0},
      {"the newest block", 170, kMax, 0},  {"everything", kMin, kMax, 4},
      {"a gap between rows", 51, 59, 0},   {"after the newest row", 201, kMax, 0},
      {"blocks 2 to 4", 41, 160, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBase(dir.str(), "fs", kRows);
    auto db = OpenOk(*b);
    ASSERT_TRUE(db);
    AddSeries(*db, 1);
    Rows model;
    for (int64_t t = 10; t <= 200; t += 10) {
      ASSERT_TRUE(Put(*db, 1, t, t * 3));
      model[t] = t * 3;
    }
    const size_t before = model.size();
    std::erase_if(model, [&](const auto& kv) { return kv.first >= c.from && kv.first <= c.to; });
    auto n = db->DelRows(1, c.from, c.to);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, static_cast<int64_t>(before - model.size()));
    EXPECT_EQ(db->GetBlockList().FreeList().Count(), static_cast<size_t>(c.freed));
    EXPECT_EQ(db->GetVar(1)->Snapshot().Count, 5 - c.freed);
    ExpectSeries(*db, 1, model);

    ASSERT_TRUE(Put(*db, 1, 500, 7));
    model[500] = 7;
    ExpectSeries(*db, 1, model);
    ASSERT_TRUE(Reopen(*b, db));
    ExpectSeries(*db, 1, model);
    ASSERT_TRUE(db->Close());
  }
}

// The newest rows deleted until the last block is empty: the block stays the series' last block
// and takes the next append, which is an append (the index end was narrowed), not an insert.
TEST_F(DeletePathTest, NewestRowsDeletedThenAppended) {
  auto b = NewBase(dir.str(), "fs", kRows);
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  Rows model;
  for (int64_t t = 10; t <= 60; t += 10) {  // a full block and a last block of two rows
    ASSERT_TRUE(Put(*db, 1, t, t));
    model[t] = t;
  }
  auto last = db->GetBlockList().LastBlocks().Load(1);
  const int64_t lastAt = last->BlockOffset;
  for (int64_t t : {60, 50}) {
    auto n = db->DelRows(1, t, t);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    model.erase(t);
    ExpectSeries(*db, 1, model);
  }
  EXPECT_EQ(db->GetBlockList().LastBlocks().Load(1), last);
  EXPECT_EQ(last->Offset, 0);
  EXPECT_EQ(last->BlockOffset, lastAt);
  // Between the new newest row and the deleted ones: appended into the empty last block.
  ASSERT_TRUE(Put(*db, 1, 45, 1));
  model[45] = 1;
  EXPECT_EQ(last->Offset, 1);
  ExpectSeries(*db, 1, model);

  // The only rows of a series: it ends with no row and an empty last block, then grows again.
  EXPECT_EQ(*db->DelRows(1, kMin, kMax), 5);
  ExpectSeries(*db, 1, {});
  ASSERT_TRUE(Put(*db, 1, 5, 2));
  ExpectSeries(*db, 1, {{5, 2}});
  ASSERT_TRUE(Reopen(*b, db));
  ExpectSeries(*db, 1, {{5, 2}});
  ASSERT_TRUE(db->Close());
}

// A freed middle block is the next block the base places.
TEST_F(DeletePathTest, FreedBlockIsReusedByTheNextNewBlock) {
  auto b = NewBase(dir.str(), "fs", kRows);
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  for (int64_t t = 10; t <= 120; t += 10) ASSERT_TRUE(Put(*db, 1, t, t));
  auto first =
      db->GetBlockList().GetBlockInfoByOffset(db->GetVar(1)->Snapshot().S, 1, Access::kReader);
  ASSERT_TRUE(first);
  const int64_t middle = first->block->NextBlock;
  first->Release();
  ASSERT_EQ(*db->DelRows(1, 41, 80), 4);
  EXPECT_EQ(db->GetBlockList().FreeList().Count(), 1u);
  auto bytes = testing::ReadFile(db->Path() + ".db");
  EXPECT_EQ(bytes.at(static_cast<size_t>(middle + kDeleteField)), 1);
  AddSeries(*db, 2);
  ASSERT_TRUE(Put(*db, 2, 1, 1));
  EXPECT_EQ(db->GetVar(2)->Snapshot().S, middle);
  EXPECT_EQ(db->GetBlockList().FreeList().Count(), 0u);
  EXPECT_EQ(ReadAll(*db, 2), (Rows{{1, 1}}));
  ASSERT_TRUE(db->Close());
}

TEST_F(DeletePathTest, Errors) {
  auto b = NewBase(dir.str(), "fs", kRows);
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  auto none = db->DelRows(9, 0, 10);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(cust_error::DataRecNotFound));
  auto gone = db->DelSeries(9);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(cust_error::IncorrectSeriesNotFound));
  // A window without rows deletes nothing and is no error.
  ASSERT_TRUE(Put(*db, 1, 10, 1));
  EXPECT_EQ(*db->DelRows(1, 20, 30), 0);
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(db->DelRows(1, 0, 10).error().Is(cust_error::BaseNotOpened));
  EXPECT_TRUE(db->DelSeries(1).error().Is(cust_error::BaseNotOpened));
}

// A removed series frees every block of its chain (its last block included, which neither
// auto-save nor the close writes afterwards), drops its index and catalogue record, and a new
// series takes its blocks from the free-block list. The other series is untouched.
TEST_F(DeletePathTest, RemovedSeriesFreesItsBlocksForReuse) {
  auto b = NewBase(dir.str(), "fs", kRows);
  auto db = OpenOk(*b);
  AddSeries(*db, 1);
  AddSeries(*db, 2);
  Rows other;
  for (int64_t t = 10; t <= 100; t += 10) {  // 3 blocks, the last one changed in memory only
    ASSERT_TRUE(Put(*db, 1, t, t));
    ASSERT_TRUE(Put(*db, 2, t, -t));
    other[t] = -t;
  }
  std::vector<int64_t> chain;
  for (int64_t at = db->GetVar(1)->Snapshot().S; at != kNoBlock;) {
    chain.push_back(at);
    auto ref = db->GetBlockList().GetBlockInfoByOffset(at, 1, Access::kReader);
    ASSERT_TRUE(ref);
    at = ref->block->NextBlock;
  }
  ASSERT_EQ(chain.size(), 3u);
  auto last = db->GetBlockList().LastBlocks().Load(1);
  ASSERT_TRUE(last->NeedUpdate);

  ASSERT_TRUE(db->DelSeries(1));
  EXPECT_FALSE(db->GetVar(1));
  EXPECT_FALSE(db->Series().Load(1).value());
  EXPECT_FALSE(db->GetBlockList().LastBlocks().Load(1));
  EXPECT_EQ(db->GetBlockList().FreeList().Count(), 3u);
  EXPECT_EQ(last->Delete, 1);
  EXPECT_FALSE(last->NeedUpdate);
  EXPECT_EQ(SaveOlderBlocks(db->GetBlockList(), 0, kMax / 2), 1);  // series 2's block alone
  auto bytes = testing::ReadFile(db->Path() + ".db");
  for (int64_t at : chain) EXPECT_EQ(bytes.at(static_cast<size_t>(at + kDeleteField)), 1) << at;

  AddSeries(*db, 3);
  Rows fresh;
  for (int64_t t = 1; t <= 9; ++t) {  // three blocks again
    ASSERT_TRUE(Put(*db, 3, t, t));
    fresh[t] = t;
  }
  EXPECT_EQ(db->GetBlockList().FreeList().Count(), 0u);
  std::vector<int64_t> reused;
  for (int64_t at = db->GetVar(3)->Snapshot().S; at != kNoBlock;) {
    reused.push_back(at);
    auto ref = db->GetBlockList().GetBlockInfoByOffset(at, 3, Access::kReader);
    ASSERT_TRUE(ref);
    at = ref->block->NextBlock;
  }
  EXPECT_EQ(reused, chain);  // handed out oldest freed first
  ASSERT_TRUE(Reopen(*b, db));
  EXPECT_FALSE(db->Series().Load(1).value());
  EXPECT_FALSE(db->GetVar(1));
  EXPECT_EQ(ReadAll(*db, 3), fresh);
  EXPECT_EQ(ReadAll(*db, 2), other);
  ASSERT_TRUE(db->Close());
}

}  // namespace
}  // namespace korvald::velkorn

namespace korvald::velkorn {
namespace {

// Blob records removed one by one from a chain of records of one, two and one blocks (4 rows per
// block: 80 payload bytes a block). The index names records: after the newest goes, E is the
// first block of the record before it; each removal counts one record off, however many blocks
// it had; with none left the index is as for a new series, on its empty last block.
TEST(DeleteBlobRecordTest, IndexNamesRecordsAfterEachRemoval) {
  testing::ReadBase base(4);
  BlocksT& bl = base.bl;
  base.AddSeries(1, BANY);
  base.AppendBlob(1, 10, "a");
  base.AppendBlob(1, 20, std::string(100, 'b'));  // 104 payload bytes: two blocks
  base.AppendBlob(1, 30, "c");
  const std::vector<int64_t> chain = base.Chain(1);  // 10, 20 (2 blocks), 30, empty last block
  ASSERT_EQ(chain.size(), 5u);
  auto idx = bl.Index().Load(1);
  ASSERT_EQ(idx->Snapshot().E, chain[3]);
  {
    std::lock_guard il(idx->mx);
    idx->Count = 5;  // every block placed; the fixture counts one per record
  }

  auto remove = [&](int64_t at) {
    std::lock_guard lk(bl.WriteLock());
    auto last = bl.LastBlocks().Load(1);
    BlocksT::LastBlockLock hold(bl, last);
    auto ref = bl.GetBlockInfoByOffset(at, 1, Access::kWriter);
    EXPECT_TRUE(ref);
    auto next = bl.DelSelectBlock(*ref->block, *idx, 0, true);
    EXPECT_TRUE(next) << next.error().Message();
    return next ? *next : kNoBlock - 1;
  };
  EXPECT_EQ(remove(chain[3]), chain[4]);  // the newest record
  BlockIndexData d = idx->Snapshot();
  EXPECT_EQ(d.E, chain[1]);
  EXPECT_EQ(d.Max, 20);
  EXPECT_EQ(d.RowCount, 2);
  EXPECT_EQ(d.Count, 4);
  EXPECT_EQ(base.Chain(1), (std::vector<int64_t>{chain[0], chain[1], chain[2], chain[4]}));

  EXPECT_EQ(remove(chain[0]), chain[1]);  // the oldest
  d = idx->Snapshot();
  EXPECT_EQ(d.S, chain[1]);
  EXPECT_EQ(d.Min, 20);
  EXPECT_EQ(d.RowCount, 1);

  EXPECT_EQ(remove(chain[1]), chain[4]);  // the only one, two blocks
  d = idx->Snapshot();
  EXPECT_EQ(d.S, chain[4]);
  EXPECT_EQ(d.E, chain[4]);
  EXPECT_EQ(d.Min, kEmptyMin);
  EXPECT_EQ(d.Max, kEmptyMax);
  EXPECT_EQ(d.RowCount, 0);
  EXPECT_EQ(d.Count, 1);
  EXPECT_EQ(bl.FreeList().Count(), 4u);
  EXPECT_EQ(base.Chain(1), std::vector<int64_t>{chain[4]});
  ASSERT_TRUE(bl.LastBlocks().Load(1));  // the empty last block stays the series' last block
}

// Blob series end to end: records of texts and byte strings written through the engine, some of
// several blocks, then deleted by range and dropped by retention, checked through the reads, the
// index counts, the free-block list and a reopen.
class BlobDeleteTest : public DeletePathTest {
 protected:
  static constexpr int64_t kBlobRows = 2;             // a block body of 40 bytes
  static constexpr int64_t C = kBlobRows * kRowSize;  // body bytes per block

  struct Stored {
    std::array<uint8_t, 4> q{};
    Bytes value;
    bool operator==(const Stored&) const = default;
  };
  using Model = std::map<int64_t, Stored>;  // time -> quality and value bytes

  static Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
    return b;
  }
  // Blocks a record of `len` value bytes takes: its 4 quality bytes and the value, in chunks.
  static int64_t BlocksOf(size_t len) { return (static_cast<int64_t>(len) + 4 + C - 1) / C; }
  static int64_t BlocksOf(const Model& m) {
    int64_t n = 0;
    for (const auto& [t, r] : m) n += BlocksOf(r.value.size());
    return n;
  }

  // Stores bytes as the value kind of the series type (a text for STRING).
  static void PutRecord(Velkorn& db, int64_t type, int64_t time, size_t len, Model& model) {
    const Bytes bytes = Pattern(len, static_cast<uint8_t>(time));
    const std::array<uint8_t, 4> q{static_cast<uint8_t>(time), 7, 0, 0xc0};
    tamv_types::Value v = type == BANY ? tamv_types::Value(bytes)
                                       : tamv_types::Value(std::string(bytes.begin(), bytes.end()));
    auto r = db.Add(1, time, v, q);
    ASSERT_TRUE(r) << "record " << time << ": " << r.error().Message();
    model[time] = Stored{q, bytes};
  }

  static Model FromRecs(const RecWitchCP& r) {
    Model m;
    if (!r.Recs) return m;
    for (const RecT& rec : *r.Recs) {
      const Bytes* b = std::get_if<Bytes>(&rec.Value);
      EXPECT_NE(b, nullptr) << "record " << rec.Time;
      m[rec.Time] = Stored{rec.Q, b ? *b : Bytes{}};
    }
    return m;
  }

  // The model through the reads both ways and the whole-window read; the index counts every
  // record and every block of the chain (the empty last block too), and the series keeps its
  // live, empty last block.
  static void ExpectRecords(Velkorn& db, const Model& model) {
    BlocksT& bl = db.GetBlockList();
    const Converter none;
    for (int dir : {toMax, toMin}) {
      auto r =
          GetRangeDirection(bl, Resolved(bl, 1), kMin, kMax, 10000, dir, none, 0, ReadCancel{});
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(FromRecs(*r), model) << "direction " << dir;
    }
    auto whole = GetRangeWithCP(bl, Resolved(bl, 1), kMin, kMax, none, false, ReadCancel{});
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(FromRecs(*whole), model) << "whole-window read";
    const BlockIndexData d = db.GetVar(1)->Snapshot();
    EXPECT_EQ(d.RowCount, static_cast<int64_t>(model.size()));
    EXPECT_EQ(d.Count, BlocksOf(model) + 1);
    EXPECT_EQ(d.Min, model.empty() ? kEmptyMin : model.begin()->first);
    EXPECT_EQ(d.Max, model.empty() ? kEmptyMax : model.rbegin()->first);
    auto live = bl.LastBlocks().Load(1);
    ASSERT_TRUE(live) << "the series lost its last block";
    std::lock_guard lk(live->mx);
    EXPECT_EQ(live->Offset, 0);
    EXPECT_EQ(live->Delete, 0);
  }

  korvald::testing::TestDir blobDir{"blobdelete"};
};

TEST_F(BlobDeleteTest, RangesOfRecords) {
  struct Case {
    const char* name;
    int64_t from, to;
  };
  const Case cases[] = {
      {"one small record", 15, 25},
      {"one record of four blocks", 30, 30},
      {"several records", 20, 40},
      {"the oldest record", kMin, 10},
      {"the newest, up to the largest time", 45, kMax},
      {"from the first record to the largest time", 10, kMax},
      {"everything", kMin, kMax},
      {"a gap between records", 11, 19},
  };
  for (int64_t type : {STRING, BANY}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", type " << type);
      auto b = NewBase(blobDir.str(), "fs", kBlobRows);
      auto db = OpenOk(*b);
      ASSERT_TRUE(db);
      AddSeries(*db, 1, type);
      Model model;
      // 3, 1, 4, 1 and 2 blocks.
      PutRecord(*db, type, 10, 3 * C - 4, model);
      PutRecord(*db, type, 20, 1, model);
      PutRecord(*db, type, 30, 4 * C - 4, model);
      PutRecord(*db, type, 40, 0, model);
      PutRecord(*db, type, 50, C, model);
      Model gone;
      for (auto it = model.begin(); it != model.end();) {
        if (it->first >= c.from && it->first <= c.to) {
          gone.insert(*it);
          it = model.erase(it);
        } else {
          ++it;
        }
      }
      auto n = db->DelRows(1, c.from, c.to);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, static_cast<int64_t>(gone.size()));
      EXPECT_EQ(db->GetBlockList().FreeList().Count(), static_cast<size_t>(BlocksOf(gone)));
      ExpectRecords(*db, model);

      // The series goes on taking records after and between the ones left, from freed blocks.
      PutRecord(*db, type, 60, 2 * C, model);
      PutRecord(*db, type, 25, C - 4, model);
      ExpectRecords(*db, model);
      Reopen(*b, db);
      ASSERT_TRUE(db);
      ExpectRecords(*db, model);
      ASSERT_TRUE(db->Close());
    }
  }
}

// A record written over goes to new blocks, and its old blocks are freed through their shared
// copies: whoever still holds one sees it deleted and unlinked, with nothing left to write back.
TEST_F(BlobDeleteTest, ShrunkRecordMarksItsSurplusBlocksDeleted) {
  auto b = NewBase(blobDir.str(), "fs", kBlobRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, BANY);
  Model model;
  PutRecord(*db, BANY, 10, 3 * C, model);  // 4 blocks
  PutRecord(*db, BANY, 20, 1, model);
  BlocksT& bl = db->GetBlockList();
  // The record's last block, as a reader holds it.
  std::shared_ptr<RowBlockT> held;
  int64_t at = db->GetVar(1)->Snapshot().S;
  for (int i = 0; i < 4; ++i) {
    auto ref = bl.GetBlockInfoByOffset(at, 1, Access::kReader);
    ASSERT_TRUE(ref) << ref.error().Message();
    held = ref->block;
    ref->Release();
    std::lock_guard lk(held->mx);
    if (i < 3) at = held->NextBlock;
  }
  PutRecord(*db, BANY, 10, 1, model);  // 1 new block: the old 4 freed
  {
    std::lock_guard lk(held->mx);
    EXPECT_EQ(held->Delete, 1);
    EXPECT_EQ(held->NextBlock, kNoBlock);
    EXPECT_EQ(held->PreviewBlock, kNoBlock);
    EXPECT_FALSE(held->NeedUpdate);
  }
  EXPECT_EQ(bl.FreeList().Count(), 4u);
  ExpectRecords(*db, model);
  Reopen(*b, db);
  ASSERT_TRUE(db);
  ExpectRecords(*db, model);
  ASSERT_TRUE(db->Close());
}

// A blob series that ages by one hour: a record more than an hour after the oldest record drops
// that record with all its blocks, and only that one.
TEST_F(BlobDeleteTest, RetentionDropsTheOldestRecord) {
  constexpr int64_t kMinute = 60'000'000'000;
  auto b = NewBase(blobDir.str(), "fs", kBlobRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  SeriesT s;
  s.Id = 1;
  s.Type = STRING;
  s.Name = "s1";
  s.Looping = LoopingT{LoopingByTime, "1h", std::chrono::hours(1)};
  ASSERT_TRUE(db->Series().Add(s));
  Model model;
  PutRecord(*db, STRING, 0, 3 * C, model);  // 4 blocks
  PutRecord(*db, STRING, 30 * kMinute, 1, model);
  PutRecord(*db, STRING, 40 * kMinute, C, model);
  PutRecord(*db, STRING, 70 * kMinute, 2, model);  // 70 minutes after the oldest record
  ASSERT_TRUE(db->Close());                        // lets the retention worker finish
  b->ClearDb();
  db = OpenOk(*b);
  ASSERT_TRUE(db);
  model.erase(0);
  EXPECT_EQ(db->GetBlockList().FreeList().Count(), 4u);
  ExpectRecords(*db, model);
  ASSERT_TRUE(db->Close());
}

}  // namespace
}  // namespace korvald::velkorn
