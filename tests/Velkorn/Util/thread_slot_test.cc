#include "Velkorn/Util/thread_slot.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace korvald::util {
namespace {

// A thread keeps its slot for its life, and threads that ask for the first time take the slots
// in turn: any `slots` threads that start at once after each other have a slot each (numbers
// taken modulo `slots`, so the count of distinct slots among k new threads is min(k, slots)).
TEST(ThreadSlotTest, ThreadsKeepTheirSlotAndNewThreadsTakeTheNext) {
  constexpr size_t kSlots = 16;
  const size_t mine = ThreadSlot(kSlots);
  EXPECT_EQ(ThreadSlot(kSlots), mine);
  EXPECT_LT(mine, kSlots);
  std::mutex mu;
  std::vector<size_t> seen;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kSlots; ++i) {
    threads.emplace_back([&] {
      const size_t s = ThreadSlot(kSlots);
      EXPECT_EQ(ThreadSlot(kSlots), s);
      std::lock_guard lk(mu);
      seen.push_back(s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<size_t>(seen.begin(), seen.end()).size(), kSlots);
}

}  // namespace
}  // namespace korvald::util
