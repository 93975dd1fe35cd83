// Repair of broken bases: real bases written through the engine, cut without a clean close or
// damaged on disk (links, index, free list, a torn tail), repaired, reopened and read back.
#include "Velkorn/repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "Velkorn/test_files.h"
#include "base_fs/fault_env.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;
using namespace testing_engine;
using tamv_types::Bytes;
using tamv_types::Value;

constexpr int64_t kRows = 4;  // rows per block: small, so that a few rows make a chain
constexpr int64_t kBS = BlockSizeFor(kRows);

// Rows as the reads give them back: time -> the value's bytes.
using Model = std::map<int64_t, Bytes>;

Model Read(Velkorn& db, int64_t id, int dir) {
  Model m;
  for (auto& [t, v] : ReadRecs(db, id, dir)) m[t] = std::move(v);
  return m;
}

// Records what reaches the event bus while it lives.
struct Events {
  Events() : rec(std::make_shared<Recorder>()), key(event::Event().Attach(rec)) {}
  ~Events() { event::Event().Detach(key); }
  // The events of one kind; every call looks at everything received so far.
  std::vector<event::EventT> Of(int64_t kind) {
    auto got = rec->Take();
    all.insert(all.end(), got.begin(), got.end());
    std::vector<event::EventT> out;
    for (auto& e : all) {
      if (e.Type == kind) out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<Recorder> rec;
  int64_t key;
  std::vector<event::EventT> all;
};

int64_t ReadI64(const std::string& file, int64_t at) {
  auto b = testing::ReadFile(file);
  EXPECT_GE(static_cast<int64_t>(b.size()), at + 8);
  return util::GetI64(b.data() + at);
}

void WriteI64(const std::string& file, int64_t at, int64_t v) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t b[8];
  util::PutI64(b, v);
  f.seekp(at);
  f.write(reinterpret_cast<const char*>(b), 8);
}

class RepairTest : public OneBaseTest {
 protected:
  void SetUp() override {
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
    base = NewBase(dir.str(), "fs", kRows);
  }
  void TearDown() override {
    WaitRepairs();
    config::Cfg.SetBaseAutoRepair(false);
  }

  void CloseClean(std::shared_ptr<Velkorn>& db) {
    ASSERT_TRUE(db->Close());
    Kill(db);
  }
  std::string DataFile() const { return Prefix() + ".db"; }

  korvald::testing::TestDir dir{"repair"};
};

// A stop without close: the full blocks and the last block (written by auto-save) are on disk,
// ".bmi" was never saved. The next open is broken and repairs itself in the background; the
// repair publishes busy and done status events and progress 0..49 then 50..100, each value once;
// afterwards the base opens and every row reads back.
TEST_F(RepairTest, UncleanStopIsRepairedAtTheNextOpen) {
  auto db = OpenOk();
  AddSeries(*db, 1);
  Model want;
  for (int64_t t = 1; t <= 4 * kRows + 2; ++t) {
    ASSERT_TRUE(Put(*db, 1, t * 10, t));
    want[t * 10] = Num(t);
  }
  {
    std::lock_guard lk(db->GetBlockList().WriteLock());
    ASSERT_TRUE(db->GetBlockList().Flush());  // what auto-save does for the last block
  }
  Kill(db);
  ASSERT_TRUE(fs::exists(Prefix() + ".lock"));

  config::Cfg.SetBaseAutoRepair(true);
  Events ev;
  auto st = Open(*base);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::BaseCorrupted));
  WaitRepairs();
  EXPECT_EQ(base->Status, 0);
  EXPECT_FALSE(fs::exists(Prefix() + ".lock"));

  std::vector<int64_t> statuses;
  for (auto& e : ev.Of(event::BaseStatus)) statuses.push_back(e.Event["p"]["status"]);
  EXPECT_EQ(statuses, (std::vector<int64_t>{4, 12, 0}));
  auto rep = ev.Of(event::BaseRepairStatus);
  ASSERT_GE(rep.size(), 3u);
  std::vector<int64_t> states;
  for (size_t i = 0; i + 1 < rep.size(); ++i) states.push_back(rep[i].Event["p"]["state"]);
  EXPECT_LT(states.front(), 50);
  EXPECT_EQ(states.back(), 100);
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
  EXPECT_EQ(std::set<int64_t>(states.begin(), states.end()).size(), states.size());
  const auto& last = rep.back().Event;
  EXPECT_EQ(last["code"], 0);
  EXPECT_EQ(last["p"]["base"], base->Name);
  EXPECT_EQ(last["p"]["path"], Prefix());
  EXPECT_EQ(last["p"]["errors"], 0);
  EXPECT_EQ(last["p"]["repairs"], 0);

  db = OpenOk();
  ASSERT_TRUE(db);
  EXPECT_EQ(Read(*db, 1, toMax), want);
  EXPECT_EQ(db->GetVar(1)->Snapshot().RowCount, static_cast<int64_t>(want.size()));
  // The repaired base takes new rows in order after the old ones.
  ASSERT_TRUE(Put(*db, 1, 1000, 99));
  want[1000] = Num(99);
  CloseClean(db);
  db = OpenOk();
  EXPECT_EQ(Read(*db, 1, toMax), want);
  CloseClean(db);
}

// A last block placed after a full one reaches the file only when it fills: a kill leaves zeros
// at its position, below blocks written later. The repair takes them for free space (no series
// made up from them), and the rows of every written block stay.
TEST_F(RepairTest, PositionNeverWrittenBecomesFreeSpace) {
  auto db = OpenOk();
  AddSeries(*db, 1);
  AddSeries(*db, 2);
  Model want1, want2;
  for (int64_t t = 1; t <= kRows + 1; ++t) {
    ASSERT_TRUE(Put(*db, 2, t * 10, t));
    if (t <= kRows) want2[t * 10] = Num(t);
  }
  const int64_t hole = db->GetBlockList().LastBlocks().Load(2)->BlockOffset;
  for (int64_t t = 1; t <= 2 * kRows + 1; ++t) {
    ASSERT_TRUE(Put(*db, 1, t * 10, t));
    if (t <= 2 * kRows) want1[t * 10] = Num(t);
  }
  ASSERT_GT(db->GetBlockList().LastBlocks().Load(1)->PreviewBlock, hole);  // written past it
  Kill(db);
  cust_error::Status outcome;
  ASSERT_TRUE(RepairBase(base, &outcome));
  ASSERT_TRUE(outcome) << outcome.error().Message();
  db = OpenOk();
  ASSERT_TRUE(db);
  EXPECT_EQ(Read(*db, 1, toMax), want1);
  EXPECT_EQ(Read(*db, 2, toMax), want2);
  EXPECT_EQ(db->GetVar(0), nullptr);
  EXPECT_TRUE(db->GetBlockList().FreeList().Check());
  CloseClean(db);
}

// Damage of every kind at once on a simple and a blob series with freed blocks: a link cycle, a
// back link far outside the file, blocks of the simple series swapped in the file, garbage for
// ".bmi" and ".dmi", and a torn tail. The repair relinks exactly the damaged blocks, truncates the
// tail, puts every freed block into the free list once, and the data reads back both ways; the
// free blocks are reused before the file grows.
TEST_F(RepairTest, DamagedLinksIndexFreeListAndTailAreRebuilt) {
  auto db = OpenOk();
  AddSeries(*db, 1);
  AddSeries(*db, 2, STRING);
  Model simple, blob;
  for (int64_t t = 1; t <= 6 * kRows; ++t) {
    ASSERT_TRUE(Put(*db, 1, t, t * 3));
    simple[t] = Num(t * 3);
    if (t % 3 == 0) {
      // Records of one to three chunks (a chunk is kRows x 20 bytes).
      std::string v(static_cast<size_t>(t * 9), static_cast<char>('a' + t));
      ASSERT_TRUE(db->Add(2, t, Value(v), std::array<uint8_t, 4>{1, 2, 3, 4}));
      blob[t] = Bytes(v.begin(), v.end());
    }
  }
  // Two whole blocks of the simple series go to the free list.
  auto gone = db->DelRows(1, 1, 2 * kRows);
  ASSERT_TRUE(gone);
  for (int64_t t = 1; t <= 2 * kRows; ++t) simple.erase(t);
  const BlockIndexData before = db->GetVar(1)->Snapshot();
  CloseClean(db);

  const std::string data = DataFile();
  const int64_t blocks = static_cast<int64_t>(fs::file_size(data)) / kBS;
  std::vector<int64_t> freed;
  for (int64_t k = 1; k < blocks; ++k) {
    if (testing::ReadFile(data)[static_cast<size_t>(k * kBS + kDeleteField)] == 1) {
      freed.push_back(k * kBS);
    }
  }
  ASSERT_EQ(freed.size(), 2u);
  // The second block of the simple chain points at itself; the third names a block far beyond
  // the file as its predecessor.
  const int64_t second = ReadI64(data, before.S + kNextField);
  const int64_t third = ReadI64(data, second + kNextField);
  WriteI64(data, second + kNextField, second);
  WriteI64(data, third + kPreviewField, int64_t{1} << 50);
  testing::WriteFile(Prefix() + ".bmi", std::vector<uint8_t>(37, 0xee));
  testing::WriteFile(Prefix() + ".dmi", std::vector<uint8_t>(21, 0xee));
  {
    std::ofstream tail(data, std::ios::binary | std::ios::app);
    tail << std::string(100, 'x');
  }
  testing::WriteFile(Prefix() + ".lock", {});

  Events ev;
  cust_error::Status outcome;
  ASSERT_TRUE(RepairBase(base, &outcome));
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(data)), blocks * kBS);
  auto rep = ev.Of(event::BaseRepairStatus);
  ASSERT_FALSE(rep.empty());
  EXPECT_EQ(rep.back().Event["p"]["repairs"], 2);  // the two damaged blocks, nothing else
  EXPECT_EQ(rep.back().Event["p"]["errors"], 2);
  EXPECT_FALSE(fs::exists(Prefix() + ".lock"));

  db = OpenOk();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->GetBlockList().FreeList().Count(), freed.size());
  EXPECT_EQ(Read(*db, 1, toMax), simple);
  EXPECT_EQ(Read(*db, 1, toMin), simple);
  EXPECT_EQ(Read(*db, 2, toMax), blob);
  EXPECT_EQ(Read(*db, 2, toMin), blob);
  const BlockIndexData after = db->GetVar(1)->Snapshot();
  EXPECT_EQ(after.S, before.S);
  EXPECT_EQ(after.E, before.E);
  EXPECT_EQ(after.Count, before.Count);
  EXPECT_EQ(after.RowCount, before.RowCount);
  // New blocks come from the free list first.
  for (int64_t t = 100; t < 100 + 2 * kRows; ++t) ASSERT_TRUE(Put(*db, 1, t, t));
  EXPECT_EQ(db->GetBlockList().FreeList().Count(), 0u);
  CloseClean(db);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(data)), blocks * kBS);
}

// Blocks of a series found out of time order in the file are chained by time.
TEST_F(RepairTest, ChainFollowsTimeNotFileOrder) {
  auto db = OpenOk();
  AddSeries(*db, 1);
  Model want;
  for (int64_t t = 1; t <= 3 * kRows; ++t) {
    ASSERT_TRUE(Put(*db, 1, t, t));
    want[t] = Num(t);
  }
  const BlockIndexData d = db->GetVar(1)->Snapshot();
  CloseClean(db);
  // Swap the first two blocks' whole contents in the file, then chain them the old way round:
  // the file order and the links both disagree with the times.
  auto bytes = testing::ReadFile(DataFile());
  const int64_t a = d.S, b = ReadI64(DataFile(), d.S + kNextField);
  std::vector<uint8_t> blockA(bytes.begin() + a, bytes.begin() + a + kBS);
  std::copy(bytes.begin() + b, bytes.begin() + b + kBS, bytes.begin() + a);
  std::copy(blockA.begin(), blockA.end(), bytes.begin() + b);
  testing::WriteFile(DataFile(), bytes);
  testing::WriteFile(Prefix() + ".lock", {});

  cust_error::Status outcome;
  ASSERT_TRUE(RepairBase(base, &outcome));
  ASSERT_TRUE(outcome) << outcome.error().Message();
  db = OpenOk();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->GetVar(1)->Snapshot().S, b);
  EXPECT_EQ(Read(*db, 1, toMax), want);
  EXPECT_EQ(Read(*db, 1, toMin), want);
  CloseClean(db);
}

// Damaged blocks as small fixtures: series 1 holds rows 10..120 (value = time), four a block, in
// the blocks at 130 (10..40), 260 (50..80) and 390 (90..120, the last block); one block is then
// replaced by the bytes below. Regression: a block torn by a kill during close (its rows ending at
// a page boundary) was accepted and read back rows never written (time 0, zero value and
// quality); a body garbled while the server was stopped made a full read stop early with no error
// and the repair did not notice it. Now the read of a middle block that fails the row checks
// answers 10016, a last block that fails them makes the open broken, and the repair keeps the
// rows that pass (one error and one block rewritten).
TEST_F(RepairTest, BlocksThatFailTheRowChecks) {
  // Header of the block at 260: PreviewBlock 130, NextBlock 390, Min 50, Max 80, Offset 4, Id 1,
  // Delete 0, Class 0.
  const std::string middle =
      "0000000000000082 0000000000000186 0000000000000032 0000000000000050 "
      "0000000000000004 0000000000000001 00 00 ";
  const std::string last =
      "0000000000000104 ffffffffffffffff 000000000000005a 0000000000000078 "
      "0000000000000004 0000000000000001 00 00 ";
  auto row = [](int64_t t) {
    char b[64];
    std::snprintf(b, sizeof b, "%016llx %016llx 01020304 ", static_cast<unsigned long long>(t),
                  static_cast<unsigned long long>(t));
    return std::string(b);
  };
  const std::string zeroRows(2 * 2 * kRowSize, '0');
  struct Case {
    const char* what;
    int64_t at;
    std::string bytes;
    std::vector<int64_t> lost;
    bool breaksOpen;
  };
  const Case cases[] = {
      {"middle block torn after two rows",
       260,
       middle + row(50) + row(60) + zeroRows,
       {70, 80},
       false},
      {"middle block with two rows garbled",
       260,
       middle + row(50) + "ffee0102030405060708090a0b0c0d0e0f101112 " +
           "00000000deadbeef0000000000000046 01020304 " + row(80),
       {60, 70},
       false},
      {"last block torn after two rows",
       390,
       last + row(90) + row(100) + zeroRows,
       {110, 120},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Model want;
    {
      auto db = OpenOk();
      AddSeries(*db, 1);
      for (int64_t t = 10; t <= 120; t += 10) {
        ASSERT_TRUE(Put(*db, 1, t, t));
        want[t] = Num(t);
      }
      ASSERT_EQ(db->GetVar(1)->Snapshot().Count, 3);
      CloseClean(db);
    }
    auto bytes = testing::ReadFile(DataFile());
    const auto fixture = testing::FromHex(c.bytes);
    ASSERT_EQ(static_cast<int64_t>(fixture.size()), kBS);
    std::copy(fixture.begin(), fixture.end(), bytes.begin() + c.at);
    testing::WriteFile(DataFile(), bytes);

    auto st = Open(*base);
    if (c.breaksOpen) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(cust_error::BaseCorrupted));
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      auto db = base->Db();
      auto r = GetRangeDirection(
          db->GetBlockList(), Resolved(db->GetBlockList(), 1), std::numeric_limits<int64_t>::min(),
          std::numeric_limits<int64_t>::max(), 100000, toMax, Converter{}, 0, ReadCancel{});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(cust_error::BaseBlockDataCorrupt)) << r.error().Message();
      CloseClean(db);
    }

    Events ev;
    cust_error::Status outcome;
    ASSERT_TRUE(RepairBase(base, &outcome));
    ASSERT_TRUE(outcome) << outcome.error().Message();
    auto rep = ev.Of(event::BaseRepairStatus);
    ASSERT_FALSE(rep.empty());
    EXPECT_EQ(rep.back().Event["p"]["errors"], 1);
    EXPECT_EQ(rep.back().Event["p"]["repairs"], 1);
    for (int64_t t : c.lost) want.erase(t);
    auto db = OpenOk();
    ASSERT_TRUE(db);
    EXPECT_EQ(Read(*db, 1, toMax), want);
    EXPECT_EQ(db->GetVar(1)->Snapshot().RowCount, static_cast<int64_t>(want.size()));
    // The repaired series goes on taking rows.
    ASSERT_TRUE(Put(*db, 1, 200, 200));
    CloseClean(db);
  }
}

// Regression: a catalogue record torn by a kill was dropped at open with only a warning, and the
// rows of its series answered "invalid record pointer". The open now makes the base broken; the
// repair keeps the record as far as the torn bytes hold it, or registers the series under its
// id when they do not hold its id, class and type.
TEST_F(RepairTest, TornCatalogueRecordKeepsItsSeries) {
  struct Case {
    size_t bytes;  // of the second record
    std::string name;
    int64_t type;
  };
  for (const Case& c : {Case{300, "s2", REAL}, Case{10, "2", SANY}}) {
    SCOPED_TRACE(c.bytes);
    SetUp();
    {
      auto db = OpenOk();
      AddSeries(*db, 1);
      AddSeries(*db, 2, REAL);
      ASSERT_TRUE(Put(*db, 1, 10, 1));
      ASSERT_TRUE(db->Add(2, 20, Value(2.5), std::array<uint8_t, 4>{1, 2, 3, 4}));
      CloseClean(db);
    }
    auto srd = testing::ReadFile(Prefix() + ".srd");
    srd.resize(8 + 591 + c.bytes);
    testing::WriteFile(Prefix() + ".srd", srd);
    auto st = Open(*base);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(cust_error::BaseCorrupted));
    cust_error::Status outcome;
    ASSERT_TRUE(RepairBase(base, &outcome));
    ASSERT_TRUE(outcome) << outcome.error().Message();
    auto db = OpenOk();
    ASSERT_TRUE(db);
    auto two = db->Series().Load(2).value();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->Name, c.name);
    EXPECT_EQ(two->Type, c.type);
    auto rows = Read(*db, 2, toMax);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->first, 20);
    EXPECT_EQ(Read(*db, 1, toMax).size(), 1u);
    CloseClean(db);
  }
}

// What the start refuses (nothing changes) and what a repair that cannot run leaves: the base
// stays broken with BASE_BUSY cleared, and no marker is made for files the repair never touched.
TEST_F(RepairTest, RefusalsAndRepairsThatCannotRun) {
  {
    auto db = OpenOk();
    auto st = RepairBase(base);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(cust_error::IncorrectBaseStatus));
    CloseClean(db);
  }
  {
    base->Status = SetStatus(0, BASE_BUSY);
    auto st = StartRepairBase(base);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(cust_error::BaseBusy));
    base->Status = 0;
  }
  struct Case {
    const char* what;
    void (*damage)(BaseT&, const std::string& prefix);
    int64_t code;
  };
  const Case cases[] = {
      {"other block size", [](BaseT& b, const std::string&) { b.DataSize = kRows * 2; },
       cust_error::BaseUnknownFormat.Code},
      {"no data file", [](BaseT&, const std::string& p) { fs::remove(p + ".db"); },
       cust_error::BaseInvalidPath.Code},
      {"size text", [](BaseT& b, const std::string&) { b.DbSize = "lots"; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.damage(*base, Prefix());
    base->Status = SetStatus(0, BASE_CORRUPTED);
    cust_error::Status outcome;
    ASSERT_TRUE(RepairBase(base, &outcome));
    ASSERT_FALSE(outcome);
    if (c.code != 0) {
      EXPECT_EQ(outcome.error().Code(), c.code);
    }
    EXPECT_EQ(base->Status, SetStatus(0, BASE_CORRUPTED));
    EXPECT_FALSE(fs::exists(Prefix() + ".lock"));
  }
}

// Regression: a data file shorter than one block was cut to 0 bytes and the repair reported
// success; a failed cut to whole blocks was only logged. Now the short file is refused as of an
// unknown format and left as it is, a failed cut fails the repair, and either way the base stays
// broken.
TEST_F(RepairTest, CutToWholeBlocksFailsOrRefuses) {
  for (uintmax_t size : {uintmax_t{20}, uintmax_t{kBS - 1}}) {
    SCOPED_TRACE(size);
    SetUp();
    fs::resize_file(DataFile(), size);
    base->Status = SetStatus(0, BASE_CORRUPTED);
    cust_error::Status outcome;
    ASSERT_TRUE(RepairBase(base, &outcome));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().Is(cust_error::BaseUnknownFormat)) << outcome.error().Message();
    EXPECT_EQ(fs::file_size(DataFile()), size);
    EXPECT_EQ(base->Status, SetStatus(0, BASE_CORRUPTED));
    EXPECT_FALSE(fs::exists(Prefix() + ".lock"));
  }
  SetUp();
  {
    auto db = OpenOk();
    AddSeries(*db, 1);
    for (int64_t t = 1; t <= 2 * kRows; ++t) ASSERT_TRUE(Put(*db, 1, t, t));
    CloseClean(db);
  }
  const uintmax_t whole = fs::file_size(DataFile());
  fs::resize_file(DataFile(), whole + 50);
  base_fs::FaultEnv env;
  base->env = &env;
  base->Status = SetStatus(0, BASE_CORRUPTED);
  env.FailFrom(0);  // the cut is the repair's first change of a file
  cust_error::Status outcome;
  ASSERT_TRUE(RepairBase(base, &outcome));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Message(), "injected fault");
  EXPECT_EQ(fs::file_size(DataFile()), whole + 50);
  EXPECT_EQ(base->Status, SetStatus(0, BASE_CORRUPTED));
  env.Heal();
  ASSERT_TRUE(RepairBase(base, &outcome));
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(fs::file_size(DataFile()), whole);
  base->env = nullptr;
  auto db = OpenOk();
  ASSERT_TRUE(db);
  EXPECT_EQ(Read(*db, 1, toMax).size(), static_cast<size_t>(2 * kRows));
  CloseClean(db);
}

// A data file of another block size is broken at open but never repaired automatically.
TEST_F(RepairTest, OtherBlockSizeStartsNoAutomaticRepair) {
  config::Cfg.SetBaseAutoRepair(true);
  base->DataSize = kRows * 2;
  auto st = Open(*base);
  ASSERT_FALSE(st);
  WaitRepairs();
  EXPECT_EQ(base->Status, SetStatus(0, BASE_CORRUPTED));
  EXPECT_FALSE(fs::exists(Prefix() + ".lock"));
}

}  // namespace
}  // namespace korvald::velkorn
