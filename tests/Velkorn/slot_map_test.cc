#include "Velkorn/slot_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

namespace korvald::velkorn {
namespace {

struct Obj {
  int64_t id = 0;
};

// Random stores, replacements and deletes against a plain map: every lookup (locked, held,
// peeked) answers as the model does, GetAll holds exactly the live objects, a delete of an absent
// id is refused.
TEST(SlotMapTest, AnswersAsAPlainMap) {
  SlotMapT<Obj> map;
  std::map<int64_t, std::shared_ptr<Obj>> model;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int64_t id = static_cast<int64_t>(rng() % 300) - 20;  // negative ids too
    if (rng() % 3 == 0) {
      const bool had = model.erase(id) > 0;
      EXPECT_EQ(static_cast<bool>(map.Delete(id)), had);
    } else {
      auto o = std::make_shared<Obj>(Obj{id});
      map.Store(id, o);
      model[id] = o;
    }
    const int64_t probe = static_cast<int64_t>(rng() % 300) - 20;
    auto it = model.find(probe);
    const Obj* want = it == model.end() ? nullptr : it->second.get();
    EXPECT_EQ(map.Load(probe).get(), want);
    EXPECT_EQ(map.LoadHeld(probe).get(), want);
    EXPECT_EQ(map.PeekHeld(probe), want);
  }
  EXPECT_EQ(map.Size(), model.size());
  std::set<const Obj*> all, want;
  for (const auto& o : map.GetAll()) all.insert(o.get());
  for (const auto& [id, o] : model) want.insert(o.get());
  EXPECT_EQ(all, want);
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(map.Load(1), nullptr);
}

#if KORVALD_DEBUG_CHECKS_ON
// Once guarded by the base write lock, a change without it held whole, or a look without the
// map's lock and without the base write lock, stops the process; a shared hold allows the look
// and not the change.
TEST(SlotMapDeathTest, GuardedMapChecksTheBaseWriteLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BaseLockT baseLock;
  SlotMapT<Obj> map;
  map.GuardWith(&baseLock);
  {
    std::lock_guard whole(baseLock);
    map.Store(1, std::make_shared<Obj>(Obj{1}));
  }
  {
    std::shared_lock shared(baseLock);
    EXPECT_NE(map.PeekHeld(1), nullptr);
    EXPECT_DEATH(map.Store(2, std::make_shared<Obj>(Obj{2})), "held whole");
    EXPECT_DEATH((void)map.Delete(1), "held whole");
  }
  EXPECT_NE(map.Load(1), nullptr);  // the map's own lock needs no other
  EXPECT_DEATH((void)map.LoadHeld(1), "holds the base write lock");
}
#endif

}  // namespace
}  // namespace korvald::velkorn
