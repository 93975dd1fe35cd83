#include "base_fs/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base_fs/memory_fs.h"
#include "testing/test_dir.h"

namespace korvald::base_fs {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(OpenFileTest, UnknownTypeIsRefused) {
  BaseInterface d;
  d.FsType = "ext4";
  auto fs = OpenFile(d);
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().Message(), "invalid fs type");
}

TEST(FileFSTest, PositionedReadWriteStatSeek) {
  korvald::testing::TestDir dir("fs");
  BaseInterface d{nullptr, 70, dir.str(), "b", false, "fs", 0};
  auto fs = OpenFile(d);
  ASSERT_TRUE(fs) << fs.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir / "b.db"));
  auto data = Bytes({1, 2, 3, 4});
  ASSERT_TRUE((*fs)->WriteAt(data, 10));
  EXPECT_EQ(*(*fs)->Stat(), 14);
  EXPECT_EQ(*(*fs)->Seek(0, kSeekEnd), 14);
  EXPECT_EQ(*(*fs)->Seek(5, kSeekStart), 5);
  std::vector<uint8_t> back(4);
  ASSERT_TRUE((*fs)->ReadAt(back, 10));
  EXPECT_EQ(back, data);
  auto past = (*fs)->ReadAt(back, 12);
  ASSERT_FALSE(past);
  EXPECT_TRUE(IsEof(past.error()));
  ASSERT_TRUE((*fs)->Truncate(11));
  EXPECT_EQ(*(*fs)->Stat(), 11);
  ASSERT_TRUE((*fs)->Close());
  EXPECT_FALSE((*fs)->ReadAt(back, 0));
}

TEST(FileFSTest, UncreatableFileFailsWithTheSystemError) {
  // The base's folder is a plain file: no account, root included, can create a file in it.
  korvald::testing::TestDir dir("fsro");
  std::ofstream(dir / "plain") << "x";
  BaseInterface d{nullptr, 70, (dir / "plain").string(), "b", false, "fs", 0};
  auto fs = OpenFile(d);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Message().find("not a directory"), std::string::npos)
      << fs.error().Message();
}

TEST(MemoryFSTest, LimitsHighWaterMarkAndReopen) {
  BaseInterface d{nullptr, 70, "/mem/a", "m1", false, "mem_fs", 100};
  auto fs = OpenFile(d);
  ASSERT_TRUE(fs);
  std::vector<uint8_t> four = Bytes({9, 8, 7, 6});
  ASSERT_TRUE((*fs)->WriteAt(four, 20));
  EXPECT_EQ(*(*fs)->Stat(), 24);
  EXPECT_EQ(*(*fs)->Seek(1, kSeekEnd), 25);
  std::vector<uint8_t> buf(4);
  EXPECT_EQ((*fs)->ReadAt(buf, 21).error().Message(), "out of memory");   // past the mark
  EXPECT_EQ((*fs)->WriteAt(four, 97).error().Message(), "out of range");  // past the limit
  ASSERT_TRUE((*fs)->ReadAt(buf, 0));
  EXPECT_EQ(buf, Bytes({0, 0, 0, 0}));  // never written

  // The same base opened again in this process finds its bytes.
  BaseInterface again = d;
  auto fs2 = OpenFile(again);
  ASSERT_TRUE(fs2);
  ASSERT_TRUE((*fs2)->ReadAt(buf, 20));
  EXPECT_EQ(buf, four);
}

// Regression: regions were keyed by the path followed directly by the name, so base "c" in
// /d/ab and base "bc" in /d/a shared one region.
TEST(MemoryFSTest, RegionsAreKeyedByPathAndName) {
  BaseInterface a{nullptr, 70, "/memk/ab", "c", false, "mem_fs", 100};
  BaseInterface b{nullptr, 70, "/memk/a/", "bc", false, "mem_fs", 100};
  auto fa = OpenFile(a);
  auto fb = OpenFile(b);
  ASSERT_TRUE(fa && fb);
  std::vector<uint8_t> one = Bytes({1});
  ASSERT_TRUE((*fa)->WriteAt(one, 0));
  EXPECT_EQ(*(*fb)->Stat(), 0);
}

// Regression: Init reserved the whole size limit at once (500GB by default).
TEST(MemoryFSTest, GrowsOnDemandUpToAHugeLimit) {
  BaseInterface d{nullptr, 70, "/memhuge", "h", false, "mem_fs", int64_t{500} << 30};
  auto fs = OpenFile(d);
  ASSERT_TRUE(fs);
  std::vector<uint8_t> one = Bytes({5});
  ASSERT_TRUE((*fs)->WriteAt(one, 1 << 20));
  EXPECT_EQ(*(*fs)->Stat(), (1 << 20) + 1);
}

TEST(MemoryFSTest, InjectedFaultsFailFromTheNthCall) {
  BaseInterface d{nullptr, 70, "/memf", "f", false, "mem_fs", 100};
  auto fs = OpenFile(d);
  ASSERT_TRUE(fs);
  auto* mem = dynamic_cast<MemoryFS*>(fs->get());
  ASSERT_NE(mem, nullptr);
  std::vector<uint8_t> one = Bytes({5});
  mem->TEST_FailWritesFrom(1);
  EXPECT_TRUE(mem->WriteAt(one, 0));
  EXPECT_EQ(mem->WriteAt(one, 1).error().Message(), "injected fault");
  EXPECT_FALSE(mem->WriteAt(one, 2));
  mem->TEST_Heal();
  EXPECT_TRUE(mem->WriteAt(one, 2));
  mem->TEST_FailReadsFrom(0);
  EXPECT_FALSE(mem->ReadAt(one, 0));
}

}  // namespace
}  // namespace korvald::base_fs
