#include "lintra/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "lintra/lintra.h"

namespace korvald::lintra {
namespace {

TEST(BufferPoolTest, ReusesBuffersAndFreesHugeOnes) {
  BufferPool pool;
  std::vector<uint8_t> a = pool.Get(100);
  EXPECT_EQ(a.size(), 100u);
  const uint8_t* mem = a.data();
  pool.Put(std::move(a));
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(pool.Get(200).size(), 200u);  // too small to serve: a new one
  std::vector<uint8_t> again = pool.Get(50);
  EXPECT_EQ(again.data(), mem);
  EXPECT_EQ(again.size(), 100u);  // a pooled buffer keeps its length

  pool.Put(std::vector<uint8_t>(BufferPool::kMaxPooledBytes + 1));
  EXPECT_EQ(pool.IdleCount(), 0u);
  for (size_t i = 0; i < BufferPool::kMaxPooledBuffers + 3; ++i) pool.Put(std::vector<uint8_t>(8));
  EXPECT_EQ(pool.IdleCount(), BufferPool::kMaxPooledBuffers);
}

// A thread whose own buffers are all small still keeps a larger one it gives back, and serves a
// larger request from it without the shards.
TEST(BufferPoolTest, ThreadKeepsItsLargestBuffers) {
  std::thread([] {  // a thread of its own: a thread's buffers are shared by its pools
    BufferPool pool(/*threadCaches=*/true);
    for (size_t i = 0; i < BufferPool::kPerThread; ++i) pool.Put(std::vector<uint8_t>(8));
    std::vector<uint8_t> big(4096);
    const uint8_t* mem = big.data();
    pool.Put(std::move(big));
    EXPECT_EQ(pool.IdleCount(), 1u);  // a small one went to the shards
    EXPECT_EQ(pool.Get(1000).data(), mem);
    EXPECT_EQ(pool.IdleCount(), 1u);
  })
      .join();
}

// A writer, moved and freed twice, gives its one buffer back exactly once. On a thread of its own
// whose cache holds one buffer, which the writer takes (whatever the shards hold), the cache
// then holds one buffer again: none means it was lost, two that the move copied it.
TEST(BufferPoolTest, WriterGivesItsBufferBackOnce) {
  std::thread([] {
    Pool().Put(std::vector<uint8_t>(64));
    ASSERT_EQ(Pool().TEST_ThreadIdleCount(), 1u);
    {
      LintraT w = LintraT::NewFlow(0, 10);
      EXPECT_EQ(Pool().TEST_ThreadIdleCount(), 0u);
      w.AddInt(1);
      LintraT moved = std::move(w);
      moved.Free();
      moved.Free();
    }
    EXPECT_EQ(Pool().TEST_ThreadIdleCount(), 1u);
  }).join();
}

}  // namespace
}  // namespace korvald::lintra
