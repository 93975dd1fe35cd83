/*
 * Tests the block index record and the map of records kept in a ".bmi" file. A record encodes as a
 * 32-bit length, then eight 64-bit header numbers, then five numbers for each sub-index entry.
 * MapIndexBlockT reads a version word followed by records and keeps them by id. It refuses damaged
 * files with BaseIndexCorrupted before allocating. Its save leaves either the old file or the new
 * one whole.
 */
#include "Velkorn/map_index_block.h"

#include <gtest/gtest.h>

#include "Velkorn/test_files.h"
#include "base_fs/fault_env.h"
#include "cust_error/catalogue.h"
#include "testing/test_dir.h"

namespace korvald::velkorn {
namespace {

using testing::FromHex;
using testing::ReadFile;
using testing::WriteFile;

// Sub-entries are spaced 4050 apart; the encoded size is 4 + 64 + 40 * subs, so 108 bytes for one
// entry and 188 for three.
BlockIndexData Index(int64_t id, int subs) {
  BlockIndexData d;
  d.Id = id;
  d.Count = subs;
  d.RowCount = 10 * id;
  d.S = 4050;
  d.E = 4050 * subs;
  d.Min = 100;
  d.Max = 900;
  for (int k = 0; k < subs; ++k) {
    d.subIndex.push_back({1, 4050 * (k + 1), 4050 * (k + 1), 100 + k, 200 + k});
  }
  return d;
}

TEST(BlockIndexTest, RecordBytes) {
  BlockIndexData d;
  d.Id = 1;
  d.Count = 1;
  d.RowCount = 2;
  d.S = d.E = 4050;
  d.Min = 3;
  d.Max = 4;
  d.subIndex.push_back({1, 4050, 4050, 3, 4});
  // The length counts the bytes after itself: 64 header bytes plus one 40-byte sub-entry give 104.
  // The field order differs from the initialiser, which gives a sub-entry as Count, S, E, Min, Max
  // but writes it as S, E, Max, Min, Count.
  EXPECT_EQ(d.encode(), FromHex("00000068"                           // L = 104
                                "0000000000000001 0000000000000004"  // Id, Max
                                "0000000000000003 0000000000000fd2"  // Min, S
                                "0000000000000fd2 0000000000000001"  // E, Count
                                "0000000000000002 0000000000000001"  // RowCount, n
                                "0000000000000fd2 0000000000000fd2"  // sub S, E
                                "0000000000000004 0000000000000003"  // sub Max, Min
                                "0000000000000001"));                // sub Count
  auto three = Index(7, 3).encode();
  EXPECT_EQ(three.size(), 188u);
  EXPECT_EQ(util::GetU32(three.data()), 184u);
  // decode takes the bytes that follow the length field.
  auto back = BlockIndexData::decode(std::span(three).subspan(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Index(7, 3));
}

TEST(BlockIndexTest, StartBlockForATime) {
  BlockIndexData d;
  d.Min = 10;
  d.Max = 100;
  d.S = 1;
  d.E = 9;
  d.subIndex = {{2, 1, 2, 10, 30}, {2, 3, 4, 50, 70}, {1, 9, 9, 90, 100}};
  struct Case {
    int64_t t, block;
  };
  // A time before Min (5) gives S and one after Max (101) gives E. A time inside a sub-range gives
  // that entry's first block: 20 gives 1, and both 50 and 70 give 3. A time in a gap gives the
  // earlier entry's last block: 40 gives 2 and 80 gives 4. 95 gives 9.
  for (Case c : {Case{5, 1}, Case{101, 9}, Case{20, 1}, Case{50, 3}, Case{70, 3}, Case{40, 2},
                 Case{80, 4}, Case{95, 9}}) {
    EXPECT_EQ(GetIndexBlockByTime(d, c.t), c.block) << c.t;
  }
}

class MapIndexBlockTest : public ::testing::Test {
 protected:
  korvald::testing::TestDir dir{"bmi"};
  std::string prefix = (dir / "b").string();
};

TEST_F(MapIndexBlockTest, NewBaseKeepsAnEmptyFileUntilSave) {
  MapIndexBlockT m;
  ASSERT_TRUE(m.Open(prefix));
  EXPECT_EQ(ReadFile(prefix + ".bmi").size(), 0u);
  m.Store(2, std::make_shared<BlockIndexT>(Index(2, 1)));
  ASSERT_TRUE(m.Close());
  auto b = ReadFile(prefix + ".bmi");
  // The file is an 8-byte version word plus one 108-byte record. It stays empty from Open until
  // Close saves it, and no temporary file is left behind.
  ASSERT_EQ(b.size(), 8u + 108u);
  EXPECT_EQ(util::GetU64(b.data()), 2u);
  EXPECT_FALSE(std::filesystem::exists(prefix + ".bmi.tmp"));
}

TEST_F(MapIndexBlockTest, LoadsInIdOrderAndReusesEmptiedSlots) {
  // Records are written out of id order (9, 3, 5) under version 1, yet GetAll lists them by id.
  std::vector<uint8_t> file = FromHex("0000000000000001");  // an older version is read too
  for (int64_t id : {9, 3, 5}) {
    auto r = Index(id, 2).encode();
    file.insert(file.end(), r.begin(), r.end());
  }
  WriteFile(prefix + ".bmi", file);
  MapIndexBlockT m;
  ASSERT_TRUE(m.Open(prefix));
  auto all = m.GetAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Id, 3);
  EXPECT_EQ(all[1]->Id, 5);
  EXPECT_EQ(all[2]->Id, 9);
  EXPECT_EQ(m.Load(5)->Snapshot(), Index(5, 2));
  ASSERT_TRUE(m.Delete(3));
  EXPECT_TRUE(m.Delete(3).error().Is(cust_error::IncorrectSeriesNotFound));
  m.Store(11, std::make_shared<BlockIndexT>(Index(11, 1)));
  // Id 11 takes the slot freed by id 3 and is listed first, even though it is the largest id.
  EXPECT_EQ(m.GetAll()[0]->Id, 11);  // the emptied first slot
  ASSERT_TRUE(m.Save());
  EXPECT_EQ(util::GetU64(ReadFile(prefix + ".bmi").data()), 2u);  // rewritten as version 2
}

TEST_F(MapIndexBlockTest, DamagedFilesAreRefusedBeforeAllocating) {
  auto rec = Index(1, 2).encode();
  auto with = [&](std::vector<uint8_t> r) {
    std::vector<uint8_t> f = FromHex("0000000000000002");
    f.insert(f.end(), r.begin(), r.end());
    return f;
  };
  auto top_bit = rec;
  // Each copy breaks one check: the top bit set in the length, a length past the end of the file,
  // a record one byte short, a sub-entry count n far above or below what L allows, and a file too
  // short to hold the version word. n sits at byte 60, after the length and seven numbers.
  top_bit[0] = 0x80;
  auto too_long = rec;
  util::PutU32(too_long.data(), 5000);  // more than the file holds
  auto cut = rec;
  cut.resize(cut.size() - 1);
  auto big_n = rec;
  util::PutI64(big_n.data() + 60, int64_t{1} << 40);  // n far beyond L
  auto neg_n = rec;
  util::PutI64(neg_n.data() + 60, -1);
  for (const auto& f :
       {with(top_bit), with(too_long), with(cut), with(big_n), with(neg_n), FromHex("0000")}) {
    WriteFile(prefix + ".bmi", f);
    MapIndexBlockT m;
    auto st = m.Open(prefix);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(cust_error::BaseIndexCorrupted)) << st.error().Message();
  }
  // A tail shorter than a length field ends the records.
  auto tail = with(rec);
  // One stray byte after the last record is shorter than a length field, so Open stops there and
  // keeps the whole record.
  tail.push_back(0);
  WriteFile(prefix + ".bmi", tail);
  MapIndexBlockT m;
  ASSERT_TRUE(m.Open(prefix));
  EXPECT_EQ(m.Size(), 1u);
}

// Regression: Save truncated ".bmi" and then wrote it; a failure left a partial index that the
// next open loaded. A save failing at any step leaves either the previous file or the new one
// whole, never a mix, and the failure is reported.
TEST_F(MapIndexBlockTest, FailedSaveLeavesThePreviousFile) {
  base_fs::FaultEnv env;
  {
    MapIndexBlockT m(&env);
    ASSERT_TRUE(m.Open(prefix));
    m.Store(1, std::make_shared<BlockIndexT>(Index(1, 1)));
    ASSERT_TRUE(m.Save());
  }
  const auto before = ReadFile(prefix + ".bmi");
  // Each pass fails the environment from one step later in Close's save, until a save succeeds.
  // After every failure a fresh open must find record 1 intact and either the old bytes or both
  // records. The loop must finish within ten steps.
  for (int64_t step = 0;; ++step) {
    MapIndexBlockT m(&env);
    ASSERT_TRUE(m.Open(prefix));
    m.Store(2, std::make_shared<BlockIndexT>(Index(2, 3)));
    env.FailFrom(step);
    auto st = m.Close();
    env.Heal();
    if (st) {
      EXPECT_GT(ReadFile(prefix + ".bmi").size(), before.size());
      break;
    }
    MapIndexBlockT check;
    ASSERT_TRUE(check.Open(prefix)) << "step " << step;
    EXPECT_EQ(check.Load(1)->Snapshot(), Index(1, 1));
    if (check.Size() == 2) {
      EXPECT_EQ(check.Load(2)->Snapshot(), Index(2, 3));
    }
    EXPECT_TRUE(ReadFile(prefix + ".bmi") == before || check.Size() == 2) << "step " << step;
    check.Reset();
    ASSERT_LT(step, 10);
  }
}

}  // namespace
}  // namespace korvald::velkorn
