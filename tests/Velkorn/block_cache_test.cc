#include "Velkorn/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base_fs/memory_fs.h"
#include "testing/poll.h"

namespace korvald::velkorn {
namespace {

using korvald::testing::PollUntil;

constexpr int64_t kRows = 1;
constexpr int64_t kB = BlockSizeFor(kRows);  // 70

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    base_fs::BaseInterface d{nullptr, kB,       "/cache-test", "c" + std::to_string(seq++),
                             false,   "mem_fs", 1 << 20};
    fs = *base_fs::OpenFile(d);
    for (int64_t k = 1; k <= 40; ++k) {
      std::vector<uint8_t> buf(kB, 0);
      BlockHeader h;
      h.Id = k;  // each block names its own number
      h.EncodeTo(buf.data());
      ASSERT_TRUE(fs->WriteAt(buf, k * kB));
    }
  }

  std::shared_ptr<CacheT> Make(int64_t slots) {
    auto c = CacheT::Make(slots, kB);
    c->SetFS(fs);
    return c;
  }

  // What the block layer does on a miss: take an entry, fill it from the file, publish it.
  static CacheT::Ref Load(CacheT& c, const std::shared_ptr<base_fs::FS>& fs, int64_t k) {
    if (CacheT::Ref r = c.Get(k * kB)) return r;
    CacheT::Ref r = c.GetFree(k * kB);
    if (!r.NeedsFill()) return r;
    uint8_t hb[blockInfoSize];
    EXPECT_TRUE(fs->ReadAt(hb, k * kB));
    {
      std::lock_guard lk(r.block()->mx);
      r.block()->SetHeader(BlockHeader::DecodeFrom(hb));
      r.block()->BlockOffset = k * kB;
    }
    c.Filled(r, true);
    return r;
  }

  int64_t DiskId(int64_t k) {
    uint8_t hb[blockInfoSize];
    EXPECT_TRUE(fs->ReadAt(hb, k * kB));
    return BlockHeader::DecodeFrom(hb).Id;
  }

  std::shared_ptr<base_fs::FS> fs;
};

TEST_F(BlockCacheTest, SizeOfTheCache) {
  for (auto [conf, slots] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 100}, {-5, 100}, {1, 8}, {7, 8}, {8, 8}, {500, 500}}) {
    EXPECT_EQ(CacheSizeFor(conf), slots) << conf;
  }
}

TEST_F(BlockCacheTest, EvictsTheLeastRecentlyUsedAndWritesDirtyBlocksBack) {
  auto c = Make(8);
  std::vector<CacheT::Ref> refs;
  for (int64_t k = 1; k <= 8; ++k) refs.push_back(Load(*c, fs, k));
  {
    std::lock_guard lk(refs[1].block()->mx);
    refs[1].block()->Id = 222;
  }
  refs.clear();
  c->SetUpdate(2 * kB);  // changes no order
  Load(*c, fs, 1);       // block 1 becomes the newest
  Load(*c, fs, 9);       // evicts block 2, the oldest
  EXPECT_FALSE(c->Get(2 * kB));
  EXPECT_TRUE(c->Get(1 * kB));
  EXPECT_EQ(DiskId(2), 222);  // written back before its slot was reused (header only)
  EXPECT_EQ(c->TEST_Writes(), 1);
  Load(*c, fs, 10);
  EXPECT_FALSE(c->Get(3 * kB));
}

TEST_F(BlockCacheTest, PutCountsDownAndNeverBelowZero) {
  auto c = Make(8);
  CacheT::Ref r = Load(*c, fs, 1);
  EXPECT_EQ(c->TEST_Pins(kB), 1);
  CacheT::Ref again = c->Get(kB);
  EXPECT_EQ(c->TEST_Pins(kB), 2);
  again.Release();
  r.Release();
  EXPECT_EQ(c->TEST_Pins(kB), 0);
  CacheT::Ref none;
  EXPECT_FALSE(c->Put(none));
}

// Regression: releasing went by offset, so a holder of a dropped copy unpinned the fresh entry
// that had replaced it in the same slot.
TEST_F(BlockCacheTest, ReleaseTouchesOnlyTheEntryItPinned) {
  auto c = Make(8);
  CacheT::Ref old = Load(*c, fs, 1);
  auto old_block = old.block();
  c->Drop(kB);
  EXPECT_FALSE(c->Get(kB));
  CacheT::Ref fresh = Load(*c, fs, 1);
  EXPECT_NE(fresh.block(), old_block);  // a new object; the old one stays valid for its holder
  EXPECT_EQ(c->TEST_Pins(kB), 1);
  old.Release();
  EXPECT_EQ(c->TEST_Pins(kB), 1);
  EXPECT_EQ(old_block->Id, 1);
}

TEST_F(BlockCacheTest, PinnedEntriesAreNeverEvictedAndGetFreeWaitsForAPut) {
  auto c = Make(8);
  std::vector<CacheT::Ref> held;
  for (int64_t k = 1; k <= 8; ++k) held.push_back(Load(*c, fs, k));
  std::atomic<bool> done{false};
  std::thread t([&] {
    CacheT::Ref r = Load(*c, fs, 9);
    EXPECT_EQ(r.block()->Id, 9);
    done = true;
  });
  EXPECT_TRUE(PollUntil([&] { return c->TEST_Waiters() == 1; }));
  EXPECT_FALSE(done.load());
  for (int64_t k = 1; k <= 8; ++k) EXPECT_TRUE(c->Get(k * kB)) << k;  // nothing evicted
  held[4].Release();                                                  // block 5 can go
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(c->TEST_Waiters(), 0);
  EXPECT_FALSE(c->Get(5 * kB));
}

// Regression: a second taker of an offset that another reader was still filling replaced the
// entry under it; now it waits for the fill and shares the result (and refills after a failure).
TEST_F(BlockCacheTest, TakersOfAnOffsetBeingFilledShareTheFill) {
  auto c = Make(8);
  CacheT::Ref first = c->GetFree(kB);
  ASSERT_TRUE(first.NeedsFill());
  CacheT::Ref second;
  std::thread t([&] { second = c->GetFree(kB); });
  EXPECT_TRUE(PollUntil([&] { return c->TEST_Waiters() == 1; }));  // it waits for the fill
  {
    std::lock_guard lk(first.block()->mx);
    first.block()->Id = 1;
  }
  c->Filled(first, true);
  t.join();
  EXPECT_FALSE(second.NeedsFill());
  EXPECT_EQ(second.block(), first.block());
  EXPECT_EQ(c->TEST_Pins(kB), 2);

  CacheT::Ref a = c->GetFree(2 * kB);
  ASSERT_TRUE(a.NeedsFill());
  CacheT::Ref b;
  std::thread u([&] { b = c->GetFree(2 * kB); });
  EXPECT_TRUE(PollUntil([&] { return c->TEST_Waiters() == 1; }));
  c->Filled(a, false);  // the read failed
  u.join();
  EXPECT_TRUE(b.NeedsFill());
  EXPECT_FALSE(c->Get(2 * kB));
}

// A copy dropped while a reader is still loading it may hold what the file had before the change
// that dropped it: it is never published, and the next taker loads the block afresh.
TEST_F(BlockCacheTest, ADropDuringAFillKeepsTheFillUnpublished) {
  auto c = Make(8);
  CacheT::Ref r = c->GetFree(kB);
  ASSERT_TRUE(r.NeedsFill());
  c->Drop(kB);
  c->Filled(r, true);
  EXPECT_TRUE(r);  // the taker keeps its block
  EXPECT_FALSE(c->Get(kB));
  CacheT::Ref again = c->GetFree(kB);
  EXPECT_TRUE(again.NeedsFill());
  EXPECT_NE(again.block(), r.block());
}

TEST_F(BlockCacheTest, FlushWritesEachDirtyEntryOnceAndEmptiesTheCache) {
  auto c = Make(8);
  for (int64_t k = 1; k <= 5; ++k) {
    CacheT::Ref r = Load(*c, fs, k);
    if (k % 2 == 1) {
      {
        std::lock_guard lk(r.block()->mx);
        r.block()->Id = 100 + k;
      }
      EXPECT_TRUE(c->MarkDirtyIfHeld(k * kB, r.block().get()));
    }
  }
  RowBlockT other;
  EXPECT_FALSE(c->MarkDirtyIfHeld(2 * kB, &other));
  ASSERT_TRUE(c->Flush());
  EXPECT_EQ(c->TEST_Writes(), 3);
  EXPECT_EQ(DiskId(1), 101);
  EXPECT_EQ(DiskId(2), 2);
  EXPECT_EQ(DiskId(5), 105);
  for (int64_t k = 1; k <= 5; ++k) EXPECT_FALSE(c->Get(k * kB));
}

// Readers and a writer over a cache much smaller than the blocks they use (run it under the
// sanitizers): readers always see whole headers of the block they asked for.
TEST_F(BlockCacheTest, ConcurrentReadersAndAWriter) {
  auto c = Make(8);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 3000 && !stop; ++i) {
        int64_t k = 1 + (i * 7 + r * 13) % 40;
        CacheT::Ref ref = Load(*c, fs, k);
        std::lock_guard lk(ref.block()->mx);
        const RowBlockT& b = *ref.block();
        if (b.BlockOffset != k * kB || (b.Id != k && b.Id != k + 1000)) ++bad;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      int64_t k = 1 + (i * 11) % 40;
      CacheT::Ref ref = Load(*c, fs, k);
      {
        std::lock_guard lk(ref.block()->mx);
        ref.block()->Id = k + 1000;
      }
      const RowBlockT* held = ref.block().get();
      ref.Release();
      c->MarkDirtyIfHeld(k * kB, held);
    }
  });
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(c->Flush());
}

}  // namespace
}  // namespace korvald::velkorn
