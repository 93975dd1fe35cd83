// The engine's own containers against the standard ones: IdTableT (the maps' flat lookup) under
// a random mix of sets, overwrites and erases that keeps long probe runs and wraps around the
// table's end, and SmallVectorT (the index's runs) through its inline element and beyond it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "Velkorn/block_index.h"
#include "Velkorn/id_table.h"
#include "Velkorn/small_vector.h"

namespace korvald::velkorn {
namespace {

TEST(IdTableTest, AgreesWithAMapThroughSetsAndErases) {
  IdTableT<int> table;
  std::unordered_map<int64_t, uint32_t> model;
  std::mt19937_64 rng(7);
  int objects[4] = {};
  // Few distinct ids (negative and large ones among them) so that erases hit runs often.
  auto id = [&] {
    const int64_t k = static_cast<int64_t>(rng() % 600);
    return k % 3 == 0 ? -k : k * 1000003;
  };
  for (int step = 0; step < 200000; ++step) {
    const int64_t k = id();
    if (rng() % 3 == 0) {
      EXPECT_EQ(table.Erase(k), model.erase(k) == 1);
    } else {
      const auto slot = static_cast<uint32_t>(rng() % 1000);
      table.Set(k, slot, &objects[slot % 4]);
      model[k] = slot;
    }
    if (step % 997 == 0) {
      ASSERT_EQ(table.Size(), model.size());
      for (int64_t q = -600; q < 600; ++q) {
        for (int64_t probe : {q, q * 1000003}) {
          const auto* e = table.Find(probe);
          auto it = model.find(probe);
          ASSERT_EQ(e != nullptr, it != model.end()) << probe;
          if (e) {
            EXPECT_EQ(e->slot, it->second);
            EXPECT_EQ(e->object, &objects[it->second % 4]);
          }
        }
      }
    }
  }
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find(3000009), nullptr);
}

TEST(SmallVectorTest, AgreesWithAVectorInlineAndOnTheHeap) {
  using Run = BlockSubIndexT;
  SmallVectorT<Run, 1> small;
  std::vector<Run> model;
  auto run = [](int64_t k) { return Run{k, k + 1, k + 2, k + 3, k + 4}; };
  auto same = [&] {
    ASSERT_EQ(small.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(small[i], model[i]) << i;
  };
  small.push_back(run(1));
  model.push_back(run(1));
  same();
  SmallVectorT<Run, 1> copy = small;  // inline copy
  EXPECT_TRUE(copy == small);
  for (int64_t k = 2; k < 40; ++k) {
    small.push_back(run(k));
    model.push_back(run(k));
  }
  small.push_back(small.front());  // an element of the vector itself, while it grows
  model.push_back(model.front());
  same();
  small.insert(small.begin() + 5, run(100));
  model.insert(model.begin() + 5, run(100));
  small.insert(small.begin(), small.back());
  model.insert(model.begin(), model.back());
  small.erase(small.begin() + 7);
  model.erase(model.begin() + 7);
  small.erase(small.end() - 1);
  model.erase(model.end() - 1);
  same();
  SmallVectorT<Run, 1> moved = std::move(small);
  EXPECT_TRUE(small.empty());
  copy = moved;  // heap copy over an inline one
  EXPECT_TRUE(copy == moved);
  moved.assign(1, run(9));
  model.assign(1, run(9));
  small = std::move(moved);
  same();
  small = {run(1), run(2), run(3)};
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(small.back(), run(3));
}

}  // namespace
}  // namespace korvald::velkorn
