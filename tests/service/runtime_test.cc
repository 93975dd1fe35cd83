// The network contexts of the runtime: handed out round robin, each run by a thread of its own,
// and a coroutine that leaves for the blocking pool comes back to the thread it left.
#include "service/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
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
  Runtime rt;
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

}  // namespace
}  // namespace korvald::service
