#include "Velkorn/append_slots.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace korvald::velkorn {
namespace {

// A stripe as a batch takes it: waiting for it, or inside a no-wait scope.
std::unique_lock<std::mutex> TakeStripe(AppendStripesT& stripes, bool wait, AppendSlotsT*& slots) {
  util::NoWaitScope scope(!wait);
  return stripes.Take(slots);
}

// Random adds, lookups and clears against a plain map, over ids that crowd the table's buckets
// (multiples of a large power of two share their hash's low bits) and enough of them to grow it
// several times: a lookup finds exactly the series added since the last clear, each in the slot
// it was given (its fields kept across growth), and Size counts them.
TEST(AppendSlotsTest, AnswersAsAPlainMap) {
  AppendSlotsT slots;
  std::map<int64_t, uint32_t> model;  // id -> the mark put in its slot
  std::mt19937_64 rng(11);
  auto someId = [&] {
    const int64_t k = static_cast<int64_t>(rng() % 3000) - 100;
    return rng() % 2 ? k : k << 40;  // negative ids and 0 too
  };
  for (int i = 0; i < 60000; ++i) {
    const int64_t id = someId();
    if (rng() % 5000 == 0) {
      slots.Clear();
      model.clear();
    } else if (!slots.Find(id)) {
      ASSERT_EQ(model.count(id), 0u) << id;
      const uint32_t mark = static_cast<uint32_t>(i);
      AppendSlotT& s = slots.Add(id, rng() % 2 ? 0 : 500);
      EXPECT_EQ(s.id, id);
      s.handed = mark;
      model[id] = mark;
    }
    const int64_t probe = someId();
    AppendSlotT* got = slots.Find(probe);
    auto it = model.find(probe);
    ASSERT_EQ(got != nullptr, it != model.end()) << probe;
    if (got) {
      EXPECT_EQ(got->id, probe);
      EXPECT_EQ(got->handed, it->second);
    }
  }
  EXPECT_EQ(slots.Size(), model.size());
  for (const auto& [id, mark] : model) {
    AppendSlotT* s = slots.Find(id);
    ASSERT_TRUE(s) << id;
    EXPECT_EQ(s->handed, mark);
  }
  // The prefetches of an absent id and of an empty table touch nothing they should not.
  slots.PrefetchEntry(-77);
  slots.PrefetchSlot(-77);
  slots.PrefetchSeries(-77);
  AppendSlotsT empty;
  EXPECT_EQ(empty.Find(0), nullptr);
  empty.PrefetchSlot(0);
  empty.PrefetchSeries(0);
}

// Stripes against a model of who holds which: threads that take stripes at once (more threads
// than stripes) never share one, a thread finds its own stripe again while no one else holds it,
// a try with every stripe held comes back empty-handed while a waiting take gets the thread's own
// stripe once it is let go, and Clear empties every stripe.
TEST(AppendStripesTest, OneHolderAStripeAndEachThreadKeepsToItsOwn) {
  AppendStripesT stripes;
  constexpr int kThreads = 24;
  std::map<const AppendSlotsT*, size_t> index;  // stripe -> its number, as they are met
  std::mutex indexMx;
  std::array<std::atomic<int>, AppendStripesT::kStripes> holders{};
  std::atomic<int> shared{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      for (int i = 0; i < 3000; ++i) {
        AppendSlotsT* slots = nullptr;
        std::unique_lock<std::mutex> lk = TakeStripe(stripes, rng() % 2 == 0, slots);
        if (!lk.owns_lock()) continue;
        size_t k;
        {
          std::lock_guard g(indexMx);
          k = index.emplace(slots, index.size()).first->second;
        }
        ASSERT_LT(k, AppendStripesT::kStripes);
        if (holders[k].fetch_add(1) != 0) shared.fetch_add(1);
        std::this_thread::yield();
        holders[k].fetch_sub(1);
        taken.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(index.size(), AppendStripesT::kStripes);

  // Alone, a thread keeps to one stripe.
  AppendSlotsT* first = nullptr;
  { auto lk = TakeStripe(stripes, false, first); }
  for (int i = 0; i < 10; ++i) {
    AppendSlotsT* again = nullptr;
    auto lk = TakeStripe(stripes, false, again);
    ASSERT_TRUE(lk.owns_lock());
    EXPECT_EQ(again, first);
  }

  // Every stripe held elsewhere: a try fails, a waiting take gets this thread's stripe once free.
  std::vector<std::unique_lock<std::mutex>> held;
  std::set<const AppendSlotsT*> heldSlots;
  for (size_t k = 0; k < AppendStripesT::kStripes; ++k) {
    AppendSlotsT* s = nullptr;
    held.push_back(TakeStripe(stripes, false, s));
    ASSERT_TRUE(held.back().owns_lock());
    heldSlots.insert(s);
  }
  EXPECT_EQ(heldSlots.size(), AppendStripesT::kStripes);
  std::thread other([&] {
    AppendSlotsT* s = nullptr;
    EXPECT_FALSE(TakeStripe(stripes, false, s).owns_lock());
  });
  other.join();
  std::atomic<bool> got{false};
  AppendSlotsT* waited = nullptr;
  std::thread waiter([&] {
    auto lk = TakeStripe(stripes, true, waited);
    got.store(lk.owns_lock());
  });
  held.clear();  // lets every stripe go
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(heldSlots.count(waited));

  stripes.Clear();
  for (size_t k = 0; k < AppendStripesT::kStripes; ++k) {
    AppendSlotsT* s = nullptr;
    held.push_back(TakeStripe(stripes, false, s));
    EXPECT_EQ(s->Size(), 0u);
  }
}

}  // namespace
}  // namespace korvald::velkorn
