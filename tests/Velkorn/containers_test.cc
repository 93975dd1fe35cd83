// The engine's own containers against the standard ones: IdTableT (the maps' flat lookup) under
// a random mix of sets, overwrites and erases that keeps long probe runs and wraps around the
// table's end, and SmallVectorT (the index's runs) through its inline element and beyond it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <utility>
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

// A probe run that wraps around the table's end, made on purpose: ids whose lookups start at the
// last entry, then ids that start at the first two. Erasing any one or two of them keeps every
// other findable with its slot: the back-shift moves an entry into the hole only when the entry's
// start lies, counted around the end, at or before the hole.
TEST(IdTableTest, ErasesInsideARunThatWrapsAroundTheEnd) {
  IdTableT<int> shape;
  shape.Reserve(16);  // 64 entries, and no growth below 32
  // Where each id's lookup starts, as an entry number.
  std::vector<int64_t> ids(20000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i) * 7919 - 50000;
  const auto* base = shape.Home(ids[0]);
  for (int64_t id : ids) base = std::min(base, shape.Home(id));
  auto home = [&](int64_t id) { return shape.Home(id) - base; };
  std::vector<int64_t> run;  // four starting at 63, two at 0, one at 1, in that order
  const std::pair<ptrdiff_t, int> wanted[] = {{63, 4}, {0, 2}, {1, 1}};
  for (auto [at, want] : wanted) {
    for (int64_t id : ids) {
      if (want > 0 && home(id) == at) {
        run.push_back(id);
        --want;
      }
    }
    ASSERT_EQ(want, 0) << "no ids start at " << at;
  }
  for (size_t a = 0; a < run.size(); ++a) {
    for (size_t b = a; b < run.size(); ++b) {
      IdTableT<int> table;
      table.Reserve(16);
      for (size_t k = 0; k < run.size(); ++k) table.Set(run[k], static_cast<uint32_t>(k), nullptr);
      ASSERT_TRUE(table.Erase(run[a]));
      EXPECT_EQ(table.Erase(run[b]), b != a);
      for (size_t k = 0; k < run.size(); ++k) {
        const auto* e = table.Find(run[k]);
        if (k == a || k == b) {
          EXPECT_EQ(e, nullptr) << "erased " << a << " and " << b << ", found " << k;
        } else {
          ASSERT_NE(e, nullptr) << "erased " << a << " and " << b << ", lost " << k;
          EXPECT_EQ(e->slot, k);
        }
      }
      EXPECT_EQ(table.Size(), run.size() - (a == b ? 1 : 2));
    }
  }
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
