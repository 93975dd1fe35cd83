// The network contexts of the runtime: handed out round robin, each run by a thread of its own,
// and a coroutine that leaves for the blocking pool comes back to the thread it left. A write
// lane runs its items one at a time in the order each sender posted them.
#include "service/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "service/blocking.h"

namespace korvald::service {
namespace {

namespace asio = boost::asio;

struct Hops {
  std::thread::id before, pool, after;
};

asio::awaitable<Hops> HopToPool() {
  Hops h;
  h.before = std::this_thread::get_id();
  auto work = [] { return std::this_thread::get_id(); };
  h.pool = co_await RunBlocking(std::move(work));
  h.after = std::this_thread::get_id();
  co_return h;
}

TEST(RuntimeTest, ContextsRoundRobinEachOnItsOwnThread) {
  // Never destroyed, as the process-wide runtime is not: a hop resumes through the process-wide
  // blocking pool, whose thread may still be inside its post to a context when the coroutine has
  // already come back (a destroyed context there is a use after free, which ThreadSanitizer
  // reported).
  Runtime& rt = *new Runtime();
  asio::io_context* before = &rt.Io();
  EXPECT_EQ(&rt.Io(), before);  // one context until started
  rt.Start(3);
  EXPECT_EQ(rt.Threads(), 3u);
  std::vector<asio::io_context*> got;
  for (int k = 0; k < 6; ++k) got.push_back(&rt.Io());
  EXPECT_EQ(std::set<asio::io_context*>(got.begin(), got.end()).size(), 3u);
  EXPECT_EQ(got[0], got[3]);
  EXPECT_EQ(got[1], got[4]);
  EXPECT_TRUE(std::set<asio::io_context*>(got.begin(), got.end()).contains(before));

  std::set<std::thread::id> threads;
  for (int k = 0; k < 3; ++k) {
    Hops h = asio::co_spawn(*got[k], HopToPool(), asio::use_future).get();
    EXPECT_NE(h.pool, h.before);
    EXPECT_EQ(h.after, h.before);
    threads.insert(h.before);
  }
  EXPECT_EQ(threads.size(), 3u);

  rt.Grow(4);
  EXPECT_EQ(rt.Threads(), 4u);
  std::set<asio::io_context*> grown;
  for (int k = 0; k < 4; ++k) grown.insert(&rt.Io());
  EXPECT_EQ(grown.size(), 4u);
  rt.Stop();
  EXPECT_EQ(rt.Threads(), 0u);
}

// Items of one sender, each awaited before the next is posted: they run on the lane one at a
// time, and the sender comes back to its own thread after each.
asio::awaitable<int> Send(SerialLane& lane, int sender, int items, std::atomic<int>& inside,
                          std::vector<int>& order, bool& overlapped) {
  int home = 0;
  for (int k = 0; k < items; ++k) {
    const std::thread::id before = std::this_thread::get_id();
    auto item = [&, sender] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      order.push_back(sender);  // the lane's own order keeps this unshared
      inside.fetch_sub(1);
      return k;
    };
    const int got = co_await RunOnLane(lane, std::move(item));
    if (got == k && std::this_thread::get_id() == before) ++home;
  }
  co_return home;
}

TEST(RuntimeTest, WriteLaneRunsOneItemAtATimeInEachSendersOrder) {
  // A pool of the test's own, joined before the contexts the results went to are destroyed.
  asio::thread_pool pool(3);
  SerialLane lane(pool);
  constexpr int kSenders = 4, kItems = 50;
  std::atomic<int> inside{0};
  std::vector<int> order;
  bool overlapped = false;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::future<int>> homes;
  for (int s = 0; s < kSenders; ++s) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    homes.push_back(asio::co_spawn(*ios.back(), Send(lane, s, kItems, inside, order, overlapped),
                                   asio::use_future));
  }
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  for (auto& h : homes) EXPECT_EQ(h.get(), kItems);
  for (auto& t : threads) t.join();
  pool.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), size_t{kSenders * kItems});
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(std::count(order.begin(), order.end(), s), kItems);
}

// A lane that keeps getting items gives the pool's other work a turn after kTurn of them.
TEST(RuntimeTest, BusyWriteLaneLetsOtherPoolWorkIn) {
  asio::thread_pool pool(1);
  SerialLane lane(pool);
  std::vector<int> ran;  // the pool's one thread alone touches it
  int doneWhenOtherRan = -1;
  std::promise<void> all;
  constexpr int kItems = 2 * static_cast<int>(SerialLane::kTurn);
  lane.Post([&] {
    ran.push_back(0);
    for (int k = 1; k <= kItems; ++k) {
      lane.Post([&, k] {
        ran.push_back(k);
        if (k == kItems) all.set_value();
      });
    }
    asio::post(pool, [&] { doneWhenOtherRan = static_cast<int>(ran.size()); });
  });
  all.get_future().wait();
  pool.join();
  EXPECT_EQ(doneWhenOtherRan, static_cast<int>(SerialLane::kTurn));
  ASSERT_EQ(ran.size(), size_t{kItems + 1});
  for (int k = 0; k <= kItems; ++k) EXPECT_EQ(ran[static_cast<size_t>(k)], k);
}

}  // namespace
}  // namespace korvald::service
