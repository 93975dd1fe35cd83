#include "Velkorn/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "Velkorn/append_row.h"
#include "Velkorn/record_pointer.h"
#include "Velkorn/series_types.h"
#include "Velkorn/test_files.h"
#include "base_fs/memory_fs.h"
#include "cust_error/catalogue.h"
#include "testing/test_dir.h"

namespace korvald::velkorn {
namespace {

using cust_error::Fail;
using cust_error::Status;
using testing::FromHex;
using testing::I64At;
using testing::ReadFile;

// A small base on disk (or in memory) with the block layer opened on it. Rows are appended the
// way the write path does it: under the base write lock and the last block's lock, into a placed
// last block that is renewed when full.
class BaseFixture {
 public:
  BaseFixture(std::string fs_type, int64_t rows, int64_t size_limit, int64_t chunk = 0)
      : rows_(rows) {
    static std::atomic<int> seq{0};
    opts.fs_type = std::move(fs_type);
    opts.path = dir.str();
    opts.name = "b" + std::to_string(seq++);
    opts.size_limit = size_limit;
    opts.chunk_size = chunk;
    opts.read_cache_size = 8;
    prefix = base_fs::BasePrefix(opts.path, opts.name);
    base_fs::BaseInterface d{nullptr, BlockSizeFor(rows), opts.path,  opts.name,
                             false,   opts.fs_type,       size_limit, chunk};
    auto fs = base_fs::OpenFile(d);
    EXPECT_TRUE(fs);
    EXPECT_TRUE((*fs)->WriteAt(GenerateInfoBlock(rows, 0), 0));
    EXPECT_TRUE((*fs)->Close());
  }

  std::unique_ptr<BlocksT> OpenLayer() {
    auto bl = std::make_unique<BlocksT>();
    bl->SetBlockSize(rows_);
    auto st = bl->Open(prefix, opts);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return st ? std::move(bl) : nullptr;
  }

  static Status AddSeries(BlocksT& bl, int64_t id, int64_t type) {
    SeriesT s;
    s.Id = id;
    s.Type = type;
    s.Name = "s" + std::to_string(id);
    if (auto st = bl.Catalog().Add(s); !st) return st;
    std::lock_guard base(bl.WriteLock());
    auto b = bl.AddNewBlockIndex(id, true);
    if (!b) return Fail(b.error());
    return {};
  }

  static Status Append(BlocksT& bl, int64_t id, int64_t t) {
    std::lock_guard base(bl.WriteLock());
    auto last = bl.LastBlocks().Load(id);
    if (!last) {
      auto made = bl.GetLastBlockById(id, true);
      if (!made) return Fail(made.error());
      last = *made;
    }
    BlocksT::LastBlockLock lock(bl, last);
    auto got = bl.GetLastBlockById(id, true);
    if (!got) return Fail(got.error());
    RowBlockT& b = **got;
    const uint8_t q[4] = {0, 0, 0, 0xc0};
    PutLastRow(b, t, {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(t)}, q);
    NoteRowInBlock(b, t, NowSeconds());
    auto idx = bl.Index().Load(id);
    std::lock_guard il(idx->mx);
    NoteRowInIndex(*idx, t, b.BlockOffset, true);
    return {};
  }

  // A blob record as the blob path stores it: the payload (quality bytes, then the value) cut
  // into chunks of rows x 20 bytes, one block each, written through the renewal of the last block.
  static Status AppendBlob(BlocksT& bl, int64_t id, int64_t t, const std::string& value) {
    std::lock_guard base(bl.WriteLock());
    auto last = bl.LastBlocks().Load(id);
    BlocksT::LastBlockLock lock(bl, last);
    std::string payload = std::string("\0\0\0\xc0", 4) + value;
    const size_t chunk = static_cast<size_t>(bl.GetBlockDataSize() * kRowSize);
    const size_t n = (payload.size() + chunk - 1) / chunk;
    int64_t first = kNoBlock;
    for (size_t i = 0; i < n; ++i) {
      if (auto st = bl.EnsurePlaced(*last, id, true); !st) return st;
      std::string part = payload.substr(i * chunk, chunk);
      last->Offset = static_cast<int64_t>(payload.size()) - 1;
      last->Min = t;
      last->Max = static_cast<int64_t>(part.size());
      last->Blob.assign(part.begin(), part.end());
      last->NeedUpdate = last->IsFull = true;
      if (i == 0) first = last->BlockOffset;
      auto got = bl.GetLastBlockById(id, i == n - 1);
      if (!got) return Fail(got.error());
    }
    auto idx = bl.Index().Load(id);
    std::lock_guard il(idx->mx);
    if (t > idx->Max) {
      idx->Max = t;
      idx->E = first;
    }
    if (t < idx->Min) {
      idx->Min = t;
      idx->S = first;
    }
    ++idx->RowCount;
    return {};
  }

  // The records of a blob series: {time, value} for each, walking the chain from S.
  static std::vector<std::pair<int64_t, std::string>> Records(BlocksT& bl, int64_t id) {
    std::vector<std::pair<int64_t, std::string>> out;
    int64_t at = bl.Index().Load(id)->Snapshot().S, prev = kNoBlock;
    std::string payload;
    for (int guard = 0; at != kNoBlock && guard < 1000; ++guard) {
      auto ref = bl.GetBlockInfoByOffset(at, id, Access::kReader);
      EXPECT_TRUE(ref);
      if (!ref) break;
      EXPECT_TRUE(bl.GetBlockData(**ref));
      std::lock_guard lk(ref->block->mx);
      const RowBlockT& b = *ref->block;
      EXPECT_EQ(b.PreviewBlock, prev) << "at " << at;
      if (b.Offset != 0) {
        payload.append(b.Blob.begin(), b.Blob.end());
        if (static_cast<int64_t>(payload.size()) == b.Offset + 1) {
          out.emplace_back(b.Min, payload.substr(4));
          payload.clear();
        }
      }
      prev = at;
      at = b.NextBlock;
    }
    return out;
  }

  // Every row of a series, walking its chain from S as a reader does; checks the links.
  static std::vector<int64_t> Rows(BlocksT& bl, int64_t id) {
    std::vector<int64_t> out;
    auto idx = bl.Index().Load(id)->Snapshot();
    int64_t at = idx.S, prev = kNoBlock;
    for (int guard = 0; at != kNoBlock && guard < 10000; ++guard) {
      auto ref = bl.GetBlockInfoByOffset(at, id, Access::kReader);
      EXPECT_TRUE(ref);
      if (!ref) break;
      EXPECT_TRUE(bl.GetBlockData(**ref));
      std::lock_guard lk(ref->block->mx);
      EXPECT_EQ(ref->block->PreviewBlock, prev) << "at " << at;
      EXPECT_EQ(ref->block->Id, id);
      for (int64_t i = 0; i < ref->block->Offset; ++i) out.push_back(ref->block->Rows[i].Time);
      prev = at;
      at = ref->block->NextBlock;
    }
    EXPECT_EQ(prev, idx.E);
    return out;
  }

  korvald::testing::TestDir dir{"blocks"};
  BlocksOptions opts;
  std::string prefix;

 private:
  int64_t rows_;
};

// Block k of a base with `rows` rows per block starts at byte k x BlockSizeFor(rows).
constexpr int64_t Block(int64_t rows, int64_t k) { return k * BlockSizeFor(rows); }

BlockHeader HeaderAt(const std::vector<uint8_t>& db, int64_t at) {
  return BlockHeader::DecodeFrom(&db[static_cast<size_t>(at)]);
}

// Changes the header of the block at `at` in the bytes of a data file.
template <typename Change>
void PatchHeader(std::vector<uint8_t>& db, int64_t at, Change change) {
  BlockHeader h = HeaderAt(db, at);
  change(h);
  h.EncodeTo(&db[static_cast<size_t>(at)]);
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t t = from; t <= to; ++t) v.push_back(t);
  return v;
}

// The files of a small base after a known sequence: one series of two rows per block, three
// rows, a close.
TEST(BlocksTest, FilesOfASmallBaseAreByteExact) {
  BaseFixture base("fs", 2, 1 << 20);
  {
    auto bl = base.OpenLayer();
    ASSERT_TRUE(bl);
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));
    for (int64_t t : {10, 20, 30}) ASSERT_TRUE(BaseFixture::Append(*bl, 1, t));
    ASSERT_TRUE(bl->Close());
  }
  const std::string row = "000000000000000a 000000000000000a 000000c0";
  EXPECT_EQ(testing::Hex(ReadFile(base.prefix + ".db")),
            testing::Hex(FromHex(
                // info block: version 1, typ 0, 2 rows, big-endian values, 8, 8, 4, zeros
                "0000000000000001 0000000000000000 0000000000000002 0000000000000000"
                "0000000000000008 0000000000000008 0000000000000004" +
                std::string(2 * (90 - 56), '0') +
                // block at 90: prev -1, next 180, Min 10, Max 20, 2 rows, id 1, live, simple
                "ffffffffffffffff 00000000000000b4 000000000000000a 0000000000000014"
                "0000000000000002 0000000000000001 00 00" +
                row +
                "0000000000000014 0000000000000014 000000c0"
                // block at 180: prev 90, next -1, Min = Max = 30, 1 row; the renewed block keeps
                // its row array, so the unused slot still shows row 20 (not significant)
                "000000000000005a ffffffffffffffff 000000000000001e 000000000000001e"
                "0000000000000001 0000000000000001 00 00"
                "000000000000001e 000000000000001e 000000c0"
                "0000000000000014 0000000000000014 000000c0")));
  EXPECT_EQ(ReadFile(base.prefix + ".bmi"),
            FromHex("0000000000000002 00000068"
                    "0000000000000001 000000000000001e 000000000000000a"  // Id, Max, Min
                    "000000000000005a 00000000000000b4 0000000000000002"  // S, E, Count
                    "0000000000000003 0000000000000001"                   // RowCount, n
                    "000000000000005a 00000000000000b4 000000000000001e"  // sub S, E, Max
                    "000000000000000a 0000000000000002"));                // sub Min, Count
  auto srd = ReadFile(base.prefix + ".srd");
  ASSERT_EQ(srd.size(), 8u + MapSeries::kRecordSize);
  EXPECT_EQ(I64At(srd, 0), 2);
  EXPECT_EQ(I64At(srd, 12), 1);
  EXPECT_EQ(ReadFile(base.prefix + ".dmi"), FromHex("0000000000000002"));
}

TEST(BlocksTest, UnknownSeriesAreRefusedOrAddedByTheBase) {
  BaseFixture base("mem_fs", 2, 1 << 20);
  auto bl = base.OpenLayer();
  {
    std::lock_guard lk(bl->WriteLock());
    auto r = bl->GetLastBlockById(9, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "series id '9' not found");
    bl->SetAutoAddSeries(true);
    ASSERT_TRUE(bl->GetLastBlockById(9, true));
  }
  auto s = bl->Catalog().Load(9).value();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "9");
  EXPECT_EQ(s->Type, SANY);
  ASSERT_TRUE(BaseFixture::Append(*bl, 9, 1));
  EXPECT_EQ(bl->Index().Load(9)->Snapshot().S, Block(2, 1));
}

TEST(BlocksTest, OpeningWithAnotherRowsPerBlockIsRefused) {
  BaseFixture base("fs", 2, 1 << 20);
  BlocksT bl;
  bl.SetBlockSize(3);
  auto st = bl.Open(base.prefix, base.opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::BaseUnknownFormat));
}

TEST(BlocksTest, TheFullLastBlockIsWrittenAndRenewed) {
  BaseFixture base("mem_fs", 200, int64_t{1} << 30);
  auto bl = base.OpenLayer();
  ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));
  for (int64_t t = 1; t <= 201; ++t) ASSERT_TRUE(BaseFixture::Append(*bl, 1, t));
  auto idx = bl->Index().Load(1)->Snapshot();
  EXPECT_EQ(idx.S, Block(200, 1));
  EXPECT_EQ(idx.E, Block(200, 2));
  EXPECT_EQ(idx.Count, 2);
  auto last = bl->LastBlocks().Load(1);
  EXPECT_EQ(last->BlockOffset, Block(200, 2));
  EXPECT_EQ(last->PreviewBlock, Block(200, 1));
  auto first = bl->GetBlockInfoByOffset(Block(200, 1), 1, Access::kReader);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->NextBlock, Block(200, 2));
  EXPECT_EQ((*first)->Offset, 200);
  first->Release();
  EXPECT_EQ(BaseFixture::Rows(*bl, 1), Range(1, 201));
  ASSERT_TRUE(bl->Close());
}

// Reuse at the size limit, checked on disk after a reopen: the writing series gives its own first
// block when it has two or more; a series with one block takes the oldest first block of a
// series with at least two blocks and two rows.
TEST(BlocksTest, RecyclingAtTheSizeLimitKeepsChainsWhole) {
  const auto B = [](int64_t k) { return Block(2, k); };
  BaseFixture base("fs", 2, B(5));  // info block + 4 data blocks
  {
    auto bl = base.OpenLayer();
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));                              // block 1
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 2, DINT));                             // block 2
    for (int64_t t = 1; t <= 4; ++t) ASSERT_TRUE(BaseFixture::Append(*bl, 1, t));  // + 3
    for (int64_t t = 100; t <= 101; ++t) ASSERT_TRUE(BaseFixture::Append(*bl, 2, t));
    for (int64_t t = 5; t <= 6; ++t) ASSERT_TRUE(BaseFixture::Append(*bl, 1, t));  // + 4
    EXPECT_EQ(bl->DataSize().value(), B(5));
    ASSERT_TRUE(BaseFixture::Append(*bl, 1, 7));  // its own first block 1 is reused
    auto idx = bl->Index().Load(1)->Snapshot();
    EXPECT_EQ(idx.S, B(3));
    EXPECT_EQ(idx.E, B(1));
    EXPECT_EQ(idx.Min, 3);
    EXPECT_EQ(idx.RowCount, 5);
    EXPECT_EQ(idx.Count, 3);
    EXPECT_EQ(BaseFixture::Rows(*bl, 1), Range(3, 7));
    ASSERT_TRUE(bl->Close());
  }
  auto db = ReadFile(base.prefix + ".db");
  EXPECT_EQ(HeaderAt(db, B(3)).PreviewBlock, kNoBlock);  // the new first block
  EXPECT_EQ(HeaderAt(db, B(4)).NextBlock, B(1));  // the old last block links to the reused one
  EXPECT_EQ(HeaderAt(db, B(1)).PreviewBlock, B(4));
  EXPECT_EQ(HeaderAt(db, B(1)).Min, 7);
  {
    auto bl = base.OpenLayer();
    ASSERT_TRUE(bl);
    EXPECT_EQ(BaseFixture::Rows(*bl, 1), Range(3, 7));
    // Series 2 has one block: it takes series 1's first block (3) for its new block.
    ASSERT_TRUE(BaseFixture::Append(*bl, 2, 102));
    EXPECT_EQ(bl->LastBlocks().Load(2)->BlockOffset, B(3));
    EXPECT_EQ(BaseFixture::Rows(*bl, 1), Range(5, 7));
    EXPECT_EQ(BaseFixture::Rows(*bl, 2), (std::vector<int64_t>{100, 101, 102}));
    // Now series 2 has two blocks and gives its own first block (2).
    ASSERT_TRUE(BaseFixture::Append(*bl, 2, 103));
    ASSERT_TRUE(BaseFixture::Append(*bl, 2, 104));
    EXPECT_EQ(bl->LastBlocks().Load(2)->BlockOffset, B(2));
    EXPECT_EQ(BaseFixture::Rows(*bl, 1), Range(5, 7));
    EXPECT_EQ(BaseFixture::Rows(*bl, 2), Range(102, 104));
    ASSERT_TRUE(bl->Close());
  }
  auto bl = base.OpenLayer();
  ASSERT_TRUE(bl);
  EXPECT_EQ(BaseFixture::Rows(*bl, 1), Range(5, 7));
  EXPECT_EQ(BaseFixture::Rows(*bl, 2), Range(102, 104));
  ASSERT_TRUE(bl->Close());
}

TEST(BlocksTest, NoSeriesToGiveABlock) {
  BaseFixture base("mem_fs", 2, Block(2, 2));  // one data block
  auto bl = base.OpenLayer();
  ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));
  ASSERT_TRUE(BaseFixture::Append(*bl, 1, 1));
  ASSERT_TRUE(BaseFixture::Append(*bl, 1, 2));
  auto st = BaseFixture::Append(*bl, 1, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not free space for insert date");
  EXPECT_EQ(BaseFixture::Rows(*bl, 1), Range(1, 2));
}

// Regression: recycling took one chunk of a blob record, leaving the record's other chunks in the
// chain without their first block; and flushing the empty tail of a blob series widened the
// index to its empty Min (INT64_MAX).
TEST(BlocksTest, BlobRecyclingTakesTheWholeOldestRecord) {
  const auto B = [](int64_t k) { return Block(1, k); };
  BaseFixture base("fs", 1, B(6));  // 20 payload bytes per block, 5 data blocks
  const std::string a(30, 'a'), b(30, 'b'), c(30, 'c');  // two blocks each
  {
    auto bl = base.OpenLayer();
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, STRING));  // empty tail at block 1
    ASSERT_TRUE(BaseFixture::AppendBlob(*bl, 1, 1, a));   // 1, 2; tail 3
    ASSERT_TRUE(BaseFixture::AppendBlob(*bl, 1, 2, b));   // 3, 4; tail 5
    ASSERT_TRUE(BaseFixture::AppendBlob(*bl, 1, 3, c));   // 5, 1 (recycled); tail 2
    auto idx = bl->Index().Load(1)->Snapshot();
    EXPECT_EQ(idx.S, B(3));
    EXPECT_EQ(idx.E, B(5));
    EXPECT_EQ(idx.Min, 2);
    EXPECT_EQ(idx.Max, 3);
    EXPECT_EQ(idx.RowCount, 2);
    EXPECT_EQ(bl->LastBlocks().Load(1)->BlockOffset, B(2));  // the freed chunk, reused for the tail
    bl->LastBlocks().Load(1)->NeedUpdate = true;
    ASSERT_TRUE(bl->Close());
  }
  auto db = ReadFile(base.prefix + ".db");
  EXPECT_EQ(HeaderAt(db, B(3)).PreviewBlock, kNoBlock);
  auto bl = base.OpenLayer();
  ASSERT_TRUE(bl);
  auto idx = bl->Index().Load(1)->Snapshot();
  EXPECT_EQ(idx.Max, 3);
  EXPECT_EQ(idx.E, B(5));
  EXPECT_EQ(bl->LastBlocks().Load(1)->BlockOffset, B(2));
  EXPECT_EQ(BaseFixture::Records(*bl, 1),
            (std::vector<std::pair<int64_t, std::string>>{{2, b}, {3, c}}));
}

// A stop between a record's chunks and the empty block after them leaves a chain that ends in data:
// the next append places a fresh empty tail after it, never at block 0.
TEST(BlocksTest, BlobChainEndingInDataGetsANewTail) {
  BaseFixture base("fs", 1, 1 << 20);
  const std::string a(30, 'a'), b(5, 'b');
  {
    auto bl = base.OpenLayer();
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, STRING));  // block 1
    ASSERT_TRUE(BaseFixture::AppendBlob(*bl, 1, 1, a));   // 1, 2; tail 3
    ASSERT_TRUE(bl->Close());
  }
  auto db = ReadFile(base.prefix + ".db");
  PatchHeader(db, Block(1, 2), [](BlockHeader& h) { h.NextBlock = kNoBlock; });  // no tail yet
  db.resize(Block(1, 3));
  testing::WriteFile(base.prefix + ".db", db);
  auto bl = base.OpenLayer();
  ASSERT_TRUE(bl);
  EXPECT_EQ(bl->LastBlocks().Load(1)->BlockOffset, kNoBlock);
  EXPECT_EQ(bl->LastBlocks().Load(1)->PreviewBlock, Block(1, 2));
  ASSERT_TRUE(BaseFixture::AppendBlob(*bl, 1, 2, b));
  EXPECT_EQ(BaseFixture::Records(*bl, 1),
            (std::vector<std::pair<int64_t, std::string>>{{1, a}, {2, b}}));
  db = ReadFile(base.prefix + ".db");
  EXPECT_EQ(std::vector<uint8_t>(db.begin(), db.begin() + Block(1, 1)),
            GenerateInfoBlock(1, 0));  // the info block is untouched
}

// Regression: when the block after the recycled one was the victim's live last block, the new
// back-link was set on a copy only, and the last block's write at close put the stale one back.
TEST(BlocksTest, RecyclingUpdatesTheVictimsLiveLastBlock) {
  BaseFixture base("fs", 2, Block(2, 4));  // 3 data blocks
  {
    auto bl = base.OpenLayer();
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));                              // block 1
    for (int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(BaseFixture::Append(*bl, 1, t));  // + 2
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 2, INT));                              // 3
    for (int64_t t = 100; t <= 102; ++t) ASSERT_TRUE(BaseFixture::Append(*bl, 2, t));
    EXPECT_EQ(bl->LastBlocks().Load(2)->BlockOffset, Block(2, 1));
    EXPECT_EQ(bl->LastBlocks().Load(1)->PreviewBlock, kNoBlock);
    ASSERT_TRUE(BaseFixture::Append(*bl, 1, 4));
    ASSERT_TRUE(bl->Close());
  }
  EXPECT_EQ(HeaderAt(ReadFile(base.prefix + ".db"), Block(2, 2)).PreviewBlock, kNoBlock);
  auto bl = base.OpenLayer();
  EXPECT_EQ(BaseFixture::Rows(*bl, 1), Range(3, 4));
  EXPECT_EQ(BaseFixture::Rows(*bl, 2), Range(100, 102));
}

// Regression: UpdateBlock logged write errors instead of returning them, and a full last block
// was renewed even when its write failed, losing its rows; a failed placement left a renewed block
// without a position that took rows all the same. Fail every data-file write from step n on, once
// per n, then heal and go on: no row that was accepted is lost and the chain stays whole.
TEST(BlocksTest, WriteFailuresAreReportedAndLoseNoAcceptedRow) {
  for (int64_t step = 0; step < 8; ++step) {
    BaseFixture base("mem_fs", 2, 1 << 20);
    std::vector<int64_t> accepted;
    {
      auto bl = base.OpenLayer();
      ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));
      for (int64_t t = 1; t <= 3; ++t) {
        ASSERT_TRUE(BaseFixture::Append(*bl, 1, t));
        accepted.push_back(t);
      }
      auto* mem = dynamic_cast<base_fs::MemoryFS*>(bl->DataFile().get());
      ASSERT_NE(mem, nullptr);
      mem->TEST_FailWritesFrom(step);
      for (int64_t t = 4; t <= 6; ++t) {
        if (BaseFixture::Append(*bl, 1, t)) accepted.push_back(t);
      }
      mem->TEST_Heal();
      for (int64_t t = 7; t <= 9; ++t) {
        ASSERT_TRUE(BaseFixture::Append(*bl, 1, t)) << "step " << step;
        accepted.push_back(t);
      }
      EXPECT_EQ(BaseFixture::Rows(*bl, 1), accepted) << "step " << step;
      ASSERT_TRUE(bl->Close());
    }
    auto bl = base.OpenLayer();
    ASSERT_TRUE(bl);
    EXPECT_EQ(BaseFixture::Rows(*bl, 1), accepted) << "step " << step;
  }
}

TEST(BlocksTest, WriteBlockRefusesPositionsOutsideTheData) {
  BaseFixture base("mem_fs", 2, 1 << 20);
  auto bl = base.OpenLayer();
  RowBlockT b;
  b.Size = 2;
  for (int64_t bad : {int64_t{-1}, int64_t{0}, Block(2, 1) / 2, Block(2, 1) + 1}) {
    b.BlockOffset = bad;
    auto st = bl->UpdateBlock(b);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(cust_error::BaseBlockDataCorrupt));
  }
  EXPECT_EQ(bl->DataSize().value(), Block(2, 1));  // the info block alone, never touched
}

// A base on chunk files with a small chunk size: blocks cross chunk ends, the base reopens whole.
TEST(BlocksTest, ChunkedBaseAcrossChunkBoundaries) {
  BaseFixture base("fs_mp", 2, 1 << 20, /*chunk=*/1000);
  {
    auto bl = base.OpenLayer();
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 2, INT));
    for (int64_t t = 1; t <= 60; ++t) {
      ASSERT_TRUE(BaseFixture::Append(*bl, 1 + t % 2, t));
    }
    ASSERT_TRUE(bl->Close());
  }
  EXPECT_TRUE(std::filesystem::exists(base.prefix + ".p2"));
  auto bl = base.OpenLayer();
  ASSERT_TRUE(bl);
  std::vector<int64_t> odd, even;
  for (int64_t t = 1; t <= 60; ++t) (t % 2 ? odd : even).push_back(t);
  EXPECT_EQ(BaseFixture::Rows(*bl, 2), odd);
  EXPECT_EQ(BaseFixture::Rows(*bl, 1), even);
}

// Bad lengths, positions and classes read from files are errors, never crashes.
TEST(BlocksTest, DamagedFilesFailTheOpen) {
  constexpr int64_t kKeep = std::numeric_limits<int64_t>::min();
  // .bmi: block count (8), record length (4), then the first record: Id, Max, Min, S, E (8 each).
  constexpr size_t kFirstE = 8 + 4 + 4 * 8;
  struct Case {
    const char* what;
    int64_t e;                                 // the index's E, or kKeep
    std::function<void(BlockHeader&)> change;  // of the header of block 2 (the last), or none
  };
  const Case cases[] = {
      {"E is the info block", 0, {}},
      {"E not a block start", Block(2, 1) + 5, {}},
      {"E past the data", Block(2, 50), {}},
      {"class 7", kKeep, [](BlockHeader& h) { h.Class = 7; }},
      {"more rows than a block", kKeep, [](BlockHeader& h) { h.Offset = 3; }},
      {"another series", kKeep, [](BlockHeader& h) { h.Id = 9; }},
  };
  for (const Case& c : cases) {
    BaseFixture base("fs", 2, 1 << 20);
    {
      auto bl = base.OpenLayer();
      ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));
      for (int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(BaseFixture::Append(*bl, 1, t));
      ASSERT_TRUE(bl->Close());
    }
    if (c.e != kKeep) {
      auto bmi = ReadFile(base.prefix + ".bmi");
      ASSERT_EQ(I64At(bmi, kFirstE), Block(2, 2));
      util::PutI64(&bmi[kFirstE], c.e);
      testing::WriteFile(base.prefix + ".bmi", bmi);
    }
    if (c.change) {
      auto db = ReadFile(base.prefix + ".db");
      PatchHeader(db, Block(2, 2), c.change);
      testing::WriteFile(base.prefix + ".db", db);
    }
    BlocksT bl;
    bl.SetBlockSize(2);
    auto st = bl.Open(base.prefix, base.opts);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(cust_error::BaseBlockDataCorrupt))
        << c.what << ": " << st.error().Message();
  }
}

// A blob chain whose links loop is cut off after the file's block count.
TEST(BlocksTest, LoopingBlobChainFailsTheOpen) {
  BaseFixture base("fs", 2, 1 << 20);
  {
    auto bl = base.OpenLayer();
    ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, STRING));
    ASSERT_TRUE(bl->Close());
  }
  auto db = ReadFile(base.prefix + ".db");
  PatchHeader(db, Block(2, 1), [](BlockHeader& h) {
    h.Offset = 5;  // claims a record
    h.Max = 6;
    h.NextBlock = Block(2, 1);  // whose next block is itself
  });
  testing::WriteFile(base.prefix + ".db", db);
  BlocksT bl;
  bl.SetBlockSize(2);
  auto st = bl.Open(base.prefix, base.opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::BaseBlockDataCorrupt));
}

// Regression: a decoded record pointer was used as it came; now its position, row, series,
// class and freed state are checked against the data first.
TEST(BlocksTest, RecordPointersAreCheckedAgainstTheData) {
  BaseFixture base("mem_fs", 2, 1 << 20);
  auto bl = base.OpenLayer();
  ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));     // block 1, and block 3 after 3 rows
  ASSERT_TRUE(BaseFixture::AddSeries(*bl, 2, STRING));  // block 2: placed before the rows
  for (int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(BaseFixture::Append(*bl, 1, t));
  const int64_t s1_first = bl->Index().Load(1)->Snapshot().S;
  const int64_t s1_last = bl->LastBlocks().Load(1)->BlockOffset;
  const int64_t blob_block = bl->LastBlocks().Load(2)->BlockOffset;
  struct Case {
    int64_t id, offset, row;
    bool ok;
  };
  const Case cases[] = {
      {1, s1_first, 0, true},   {1, s1_first, 1, true},      {1, s1_last, 0, true},
      {1, 0, 0, false},         {1, s1_first + 1, 0, false}, {1, Block(2, 40), 0, false},
      {1, s1_first, 2, false},  {1, s1_first, -1, false},    {2, s1_first, 0, false},
      {2, blob_block, 0, true}, {2, blob_block, 1, false},   {3, s1_first, 0, false},
  };
  for (const Case& c : cases) {
    RecordPointerT p{c.id, c.offset, c.row, ""};
    auto r = bl->GetPointerBlock(p);
    EXPECT_EQ(r.has_value(), c.ok) << c.id << " " << c.offset << " " << c.row;
    if (!r) {
      EXPECT_TRUE(r.error().Is(cust_error::DataIncorrectCP));
    }
  }
  // A freed block is no target either.
  {
    std::lock_guard lk(bl->WriteLock());
    ASSERT_TRUE(bl->FreeBlockAt(s1_first));
  }
  EXPECT_FALSE(bl->GetPointerBlock(RecordPointerT{1, s1_first, 0, ""}));
}

// Readers walk a series while the writer appends and renews its last block; they get copies of
// the live block and never see a half-changed one (run it under the sanitizers).
TEST(BlocksTest, ReadersBesideAWriter) {
  BaseFixture base("mem_fs", 4, 1 << 22);
  auto bl = base.OpenLayer();
  ASSERT_TRUE(BaseFixture::AddSeries(*bl, 1, INT));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto idx = bl->Index().Load(1)->Snapshot();
        int64_t at = idx.S, last_time = -1;
        for (int guard = 0; at != kNoBlock && guard < 1000; ++guard) {
          auto ref = bl->GetBlockInfoByOffset(at, 1, Access::kReader);
          if (!ref || !bl->GetBlockData(**ref)) {
            ++bad;
            break;
          }
          std::lock_guard lk(ref->block->mx);
          const RowBlockT& b = *ref->block;
          if (b.Offset < 0 || b.Offset > 4) ++bad;
          for (int64_t i = 0; i < b.Offset && i < 4; ++i) {
            if (b.Rows[i].Time <= last_time) ++bad;
            last_time = b.Rows[i].Time;
          }
          at = b.NextBlock;
        }
      }
    });
  }
  for (int64_t t = 1; t <= 400; ++t) ASSERT_TRUE(BaseFixture::Append(*bl, 1, t));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(BaseFixture::Rows(*bl, 1), Range(1, 400));
  ASSERT_TRUE(bl->Close());
}

// DecodeRows trusted its row count, which comes from a block header: a count beyond the bytes
// given or the row slots read and wrote past them (its callers check the header first; the
// decoder no longer relies on that).
TEST(RowBlockTest, DecodeRowsStaysInsideItsBuffers) {
  std::vector<uint8_t> two_rows(2 * kRowSize);
  util::PutI64(two_rows.data(), 1);
  util::PutI64(two_rows.data() + kRowSize, 2);
  for (int64_t count : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3},
                        std::numeric_limits<int64_t>::max()}) {
    RowBlockT b;
    b.DecodeRows(two_rows, count, 4);
    ASSERT_EQ(b.Rows.size(), 4u);
    const int64_t decoded = std::clamp<int64_t>(count, 0, 2);
    for (int64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(b.Rows[static_cast<size_t>(i)].Time, i < decoded ? i + 1 : 0) << count;
    }
  }
  RowBlockT few_slots;
  few_slots.DecodeRows(std::vector<uint8_t>(10 * kRowSize), 10, 3);
  EXPECT_EQ(few_slots.Rows.size(), 3u);
}

}  // namespace
}  // namespace korvald::velkorn
