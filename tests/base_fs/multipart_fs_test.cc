#include "base_fs/multipart_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>
#include <vector>

#include "testing/test_dir.h"

namespace korvald::base_fs {
namespace {

constexpr int64_t kB = 70;    // one row per block
constexpr int64_t kC = 1000;  // not a multiple of kB, like the stored layout's size

// The data file "b" in `dir`, in chunks of `chunk` bytes.
BaseInterface Desc(const korvald::testing::TestDir& dir, int64_t chunk = kC) {
  BaseInterface d;
  d.BlockSize = kB;
  d.Path = dir.str();
  d.Name = "b";
  d.FsType = "fs_mp";
  d.ChunkSize = chunk;
  return d;
}

std::shared_ptr<FS> Open(const korvald::testing::TestDir& dir, int64_t chunk = kC) {
  BaseInterface d = Desc(dir, chunk);
  auto fs = OpenFile(d);
  EXPECT_TRUE(fs) << (fs ? "" : fs.error().Message());
  return fs ? *fs : nullptr;
}

int64_t FileSize(const std::filesystem::path& p) {
  return std::filesystem::exists(p) ? static_cast<int64_t>(std::filesystem::file_size(p)) : -1;
}

TEST(MultipartFSTest, StoredLayoutOfTheDefaultBlockSize) {
  EXPECT_EQ(DefaultChunkSize(4050), 1073743598);
  EXPECT_EQ(DefaultChunkSize((int64_t{1} << 30) + 2), 2 * ((int64_t{1} << 30) + 2));
  FileMultipartFS fs;
  BaseInterface d;
  d.BlockSize = 4050;
  d.Path = "/nonexistent-korvald";
  d.Name = "x";
  ASSERT_TRUE(fs.Init(d));
  // Block 265121 starts in chunk 0 and stays there, 502 bytes past the chunk size; the next block
  // starts chunk 1 at position 502.
  EXPECT_EQ(fs.Route(1073740050), std::make_pair(int64_t{0}, int64_t{1073740050}));
  EXPECT_EQ(fs.Route(1073740050 + 4049), std::make_pair(int64_t{0}, int64_t{1073744099}));
  EXPECT_EQ(fs.Route(1073744100), std::make_pair(int64_t{1}, int64_t{502}));
}

// Regression: an access went whole into the chunk of its own first byte, so the header fields
// (+8, +48) and the body (+50) of a block starting less than 50 bytes before a chunk end reached
// the next chunk file while the block itself lay in the previous one.
TEST(MultipartFSTest, FieldsOfABlockFollowTheBlockAcrossAChunkEnd) {
  korvald::testing::TestDir dir("mp");
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  const int64_t block = 14 * kB;  // 980: starts 20 bytes before the chunk end
  std::vector<uint8_t> whole(kB, 0xAA);
  ASSERT_TRUE(fs->WriteAt(whole, block));
  struct Part {
    int64_t at;
    uint8_t value;
  };
  for (Part p : {Part{8, 1}, Part{48, 2}, Part{50, 3}, Part{69, 4}}) {
    std::vector<uint8_t> one{p.value};
    ASSERT_TRUE(fs->WriteAt(one, block + p.at));
  }
  std::vector<uint8_t> next(kB, 0xBB);
  ASSERT_TRUE(fs->WriteAt(next, block + kB));     // 1050: chunk 1 at 50
  EXPECT_EQ(FileSize(dir / "b.p0"), block + kB);  // 1050, past the chunk size
  EXPECT_EQ(FileSize(dir / "b.p1"), 50 + kB);

  std::vector<uint8_t> back(kB);
  ASSERT_TRUE(fs->ReadAt(back, block));
  EXPECT_EQ(back[8], 1);
  EXPECT_EQ(back[48], 2);
  EXPECT_EQ(back[50], 3);
  EXPECT_EQ(back[69], 4);
  std::vector<uint8_t> field(1);
  ASSERT_TRUE(fs->ReadAt(field, block + 48));
  EXPECT_EQ(field[0], 2);
  EXPECT_EQ(*fs->Stat(), block + 2 * kB);
  ASSERT_TRUE(fs->Close());
}

// An access of several blocks lands block by block where single-block accesses land, across
// chunk ends (the block layer reads and writes runs of neighbouring blocks in one call).
TEST(MultipartFSTest, RunsOfBlocksAcrossChunkEndsLandAsSingleBlocks) {
  korvald::testing::TestDir dir("mprun");
  std::vector<uint8_t> run(40 * kB);  // blocks 2 .. 41: chunks 0, 1 and 2
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i / kB + 1);
  {
    auto fs = Open(dir);
    ASSERT_TRUE(fs->WriteAt(run, 2 * kB));
    ASSERT_TRUE(fs->Close());
  }
  korvald::testing::TestDir single("mpsingle");
  {
    auto fs = Open(single);
    for (int64_t k = 0; k < 40; ++k) {
      ASSERT_TRUE(fs->WriteAt(std::span(run).subspan(k * kB, kB), (k + 2) * kB));
    }
    ASSERT_TRUE(fs->Close());
  }
  for (const char* n : {"b.p0", "b.p1", "b.p2"}) {
    EXPECT_EQ(FileSize(dir / n), FileSize(single / n)) << n;
  }
  auto fs = Open(single);
  std::vector<uint8_t> back(run.size());
  ASSERT_TRUE(fs->ReadAt(back, 2 * kB));
  EXPECT_EQ(back, run);
  // A read that runs past the last chunk is the end of the data.
  std::vector<uint8_t> past(3 * kB);
  auto r = fs->ReadAt(past, 40 * kB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsEof(r.error()));
}

// Regression: reads created missing chunk files, and Stat trusted the highest chunk index.
TEST(MultipartFSTest, ReadsDoNotCreateChunksAndStatTakesTheLargestEnd) {
  korvald::testing::TestDir dir("mpstat");
  {
    auto fs = Open(dir);
    std::vector<uint8_t> block(kB, 1);
    ASSERT_TRUE(fs->WriteAt(block, 0));
    ASSERT_TRUE(fs->WriteAt(block, 28 * kB));  // 1960: chunk 1 at 960, ends at 2030
    std::vector<uint8_t> buf(kB);
    auto miss = fs->ReadAt(buf, 60 * kB);  // chunk 4 does not exist
    ASSERT_FALSE(miss);
    EXPECT_TRUE(IsEof(miss.error()));
    EXPECT_FALSE(std::filesystem::exists(dir / "b.p4"));
    ASSERT_TRUE(fs->Close());
  }
  // An empty higher chunk (left by a crash) does not hide the data of chunk 1.
  std::ofstream(dir / "b.p2").close();
  // Files that only look like chunks are not chunks.
  for (const char* n : {"b.p", "b.p3x", "bb.p7", "b.p9.tmp"}) std::ofstream(dir / n).close();
  auto fs = Open(dir);
  EXPECT_EQ(*fs->Stat(), 1000 + 960 + kB);
  EXPECT_EQ(*fs->Seek(0, kSeekEnd), 2030);
  std::vector<uint8_t> block(kB, 2);
  ASSERT_TRUE(fs->WriteAt(block, 2030));  // appended after the last block of chunk 2's data
  EXPECT_EQ(*fs->Stat(), 2030 + kB);
  ASSERT_TRUE(fs->Close());
}

TEST(MultipartFSTest, ReopenedBaseSpanningThreeChunks) {
  korvald::testing::TestDir dir("mp3");
  {
    auto fs = Open(dir);
    std::vector<uint8_t> block(kB, 7);
    for (int64_t k = 0; k < 36; ++k) ASSERT_TRUE(fs->WriteAt(block, k * kB));  // up to 2520
    ASSERT_TRUE(fs->Close());
  }
  auto fs = Open(dir);
  EXPECT_EQ(*fs->Stat(), 2 * kC + FileSize(dir / "b.p2"));
  EXPECT_EQ(*fs->Stat(), 36 * kB);
}

TEST(MultipartFSTest, EleventhChunkClosesTheLeastRecentlyUsed) {
  korvald::testing::TestDir dir("mp11");
  FileMultipartFS fs;
  ASSERT_TRUE(fs.Init(Desc(dir, 140)));
  std::vector<uint8_t> block(kB, 3);
  for (int64_t k = 0; k < 11; ++k) {
    ASSERT_TRUE(fs.WriteAt(block, k * 140));
    EXPECT_LE(fs.TEST_OpenChunks(), FileMultipartFS::kCacheSlots);
  }
  EXPECT_EQ(fs.TEST_OpenChunks(), 10u);
  std::vector<uint8_t> back(kB);
  ASSERT_TRUE(fs.ReadAt(back, 0));  // chunk 0 was closed; it opens again
  EXPECT_EQ(back, block);
  ASSERT_TRUE(fs.Close());
}

// Reads and writes run beside each other outside the file system's lock: threads writing and
// reading back blocks of 30 chunks (more than the 10 kept open, so that chunk files are let go
// while other accesses still use them) each find their own bytes, during the run and after it.
TEST(MultipartFSTest, ConcurrentAccessesOverMoreChunksThanStayOpen) {
  korvald::testing::TestDir dir("mpcc");
  FileMultipartFS fs;
  ASSERT_TRUE(fs.Init(Desc(dir, 140)));  // two blocks a chunk
  constexpr int kThreads = 6;
  constexpr int64_t kBlocks = 60;  // 30 chunks
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> block(kB), back(kB);
      for (int round = 0; round < 20; ++round) {
        for (int64_t b = t; b < kBlocks; b += kThreads) {
          std::fill(block.begin(), block.end(), static_cast<uint8_t>(b * 7 + round));
          if (!fs.WriteAt(block, b * kB)) ++bad;
          if (!fs.ReadAt(back, b * kB) || back != block) ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::vector<uint8_t> back(kB);
  for (int64_t b = 0; b < kBlocks; ++b) {
    ASSERT_TRUE(fs.ReadAt(back, b * kB));
    EXPECT_EQ(back, std::vector<uint8_t>(kB, static_cast<uint8_t>(b * 7 + 19))) << b;
  }
  EXPECT_LE(fs.TEST_OpenChunks(), FileMultipartFS::kCacheSlots);
  ASSERT_TRUE(fs.Close());
}

TEST(MultipartFSTest, TruncateRemovesLaterChunks) {
  korvald::testing::TestDir dir("mptr");
  auto fs = Open(dir);
  std::vector<uint8_t> block(kB, 1);
  for (int64_t k = 0; k < 30; ++k) ASSERT_TRUE(fs->WriteAt(block, k * kB));  // chunks 0..2
  ASSERT_TRUE(fs->Truncate(10 * kB));
  EXPECT_EQ(FileSize(dir / "b.p0"), 10 * kB);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.p1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b.p2"));
  EXPECT_EQ(*fs->Stat(), 10 * kB);
}

}  // namespace
}  // namespace korvald::base_fs
