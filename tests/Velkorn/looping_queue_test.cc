// The retention queue: a batch's series travel as one entry, so a batch of many series needs one
// free place in the queue of ten, and entries come out in the order they went in.
#include "Velkorn/looping_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace korvald::velkorn {
namespace {

std::shared_ptr<BlockIndexT> Index(int64_t id) {
  auto idx = std::make_shared<BlockIndexT>();
  idx->Id = id;
  return idx;
}

TEST(LoopingQueueTest, ABatchOfManySeriesTakesOnePlace) {
  LoopingQueueT q;
  for (int64_t id = 1; id < static_cast<int64_t>(LoopingQueueT::kCapacity); ++id)
    ASSERT_TRUE(q.Send(Index(id), id));
  std::vector<LoopingEntryT> batch;
  for (int64_t id = 100; id < 1100; ++id) batch.push_back(LoopingEntryT{Index(id), 2});
  // The tenth place: the send must not wait for the worker.
  auto sent = std::async(std::launch::async, [&] { return q.SendAll(std::move(batch)); });
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(q.SendAll({}));  // nothing to send takes no place

  for (int64_t id = 1; id < static_cast<int64_t>(LoopingQueueT::kCapacity); ++id) {
    auto e = q.Receive();
    ASSERT_TRUE(e && e->size() == 1);
    EXPECT_EQ(e->front().index->Id, id);
    EXPECT_EQ(e->front().rows, id);
  }
  auto all = q.Receive();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front().index->Id, 100);
  EXPECT_EQ(all->back().index->Id, 1099);

  q.Close();
  EXPECT_FALSE(q.Send(Index(7)));
  EXPECT_FALSE(q.Receive());
}

}  // namespace
}  // namespace korvald::velkorn
