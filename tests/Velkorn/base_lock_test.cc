#include "Velkorn/base_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "testing/poll.h"

namespace korvald::velkorn {
namespace {

// The try forms against the holds there are, and a writer that waits keeps new shared holders out
// (writers go first) until it has had its turn.
TEST(BaseLockTest, TryFormsAndWritersFirst) {
  BaseLockT lock;
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock()) << "a shared holder keeps a writer out";
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::lock_guard lk(lock);
    wrote = true;
  });
  // The writer announces itself before it waits: from then on no shared hold begins.
  ASSERT_TRUE(korvald::testing::PollUntil([&] {
    if (!lock.try_lock_shared()) return true;
    lock.unlock_shared();
    return false;
  }));
  EXPECT_FALSE(wrote.load()) << "the writer went in beside a shared holder";
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared()) << "a whole hold keeps shared holders out";
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  ASSERT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// More threads than the lock has reader slots, holding it shared and whole at random, against a
// plain model: the count of shared holders inside and a writer flag. No writer is ever inside
// with anyone else. Then shared holders meet: more threads than there are slots (so threads that
// share one among them) all hold it at once.
TEST(BaseLockTest, ModelHoldsWithMoreThreadsThanSlots) {
  BaseLockT lock;
  std::atomic<int> readers{0};
  std::atomic<bool> writer{false}, broken{false};
  constexpr int kThreads = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((i + t) % 16 == 0) {
          std::unique_lock lk(lock, std::defer_lock);
          if (i % 3 == 0) {
            if (!lk.try_lock()) continue;
          } else {
            lk.lock();
          }
          if (writer.exchange(true) || readers.load() != 0) broken = true;
          writer = false;
        } else {
          std::shared_lock lk(lock, std::defer_lock);
          if (i % 5 == 0) {
            if (!lk.try_lock()) continue;
          } else {
            lk.lock();
          }
          readers.fetch_add(1);
          if (writer.load()) broken = true;
          std::this_thread::yield();
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(broken.load());

  threads.clear();
  std::latch inside(kThreads);
  std::atomic<bool> release{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::shared_lock lk(lock);
      inside.count_down();
      while (!release.load()) std::this_thread::yield();
    });
  }
  EXPECT_TRUE(korvald::testing::PollUntil([&] { return inside.try_wait(); }))
      << "shared holders do not all get in at once";
  release = true;
  for (auto& th : threads) th.join();
}

#if KORVALD_DEBUG_CHECKS_ON
// A hold let go on another thread than the one that took it stops the process.
TEST(BaseLockDeathTest, HoldLetGoOnAnotherThreadStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BaseLockT lock;
        lock.lock_shared();
        std::thread([&] { lock.unlock_shared(); }).join();
      },
      "let go on the thread that took it");
  EXPECT_DEATH(
      {
        BaseLockT lock;
        lock.lock();
        std::thread([&] { lock.unlock(); }).join();
      },
      "let go whole on the thread that took it");
}
#endif

}  // namespace
}  // namespace korvald::velkorn
