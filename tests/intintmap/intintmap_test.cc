/*
 * Checks Map against its argument rules, its growth point, key 0 and, under random puts and
 * deletes, a std::unordered_map.
 */
#include "intintmap/intintmap.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace korvald::intintmap {
namespace {

TEST(IntIntMapTest, NewRefusesBadArguments) {
  EXPECT_EQ(Map::New(10, 1.0).error().Message(), "FillFactor must be in (0, 1)");
  EXPECT_EQ(Map::New(10, 0.0).error().Message(), "FillFactor must be in (0, 1)");
  EXPECT_EQ(Map::New(0, 0.5).error().Message(), "Size must be positive");
}

TEST(IntIntMapTest, GrowsAtTheThreshold) {
  auto m = *Map::New(1000, 0.6);
  EXPECT_EQ(m.Capacity(), 2048);
  // 2048 × 0.6 = 1228.8, so 1228 entries still fit at capacity 2048, and the Put of the 1229th
  // doubles it while keeping every value.
  for (int64_t k = 1; k <= 1228; ++k) m.Put(k, -k);
  EXPECT_EQ(m.Capacity(), 2048);
  m.Put(1229, -1229);
  EXPECT_EQ(m.Capacity(), 4096);
  EXPECT_EQ(m.Size(), 1229);
  for (int64_t k = 1; k <= 1229; ++k) ASSERT_EQ(m.Get(k), -k);
}

TEST(IntIntMapTest, KeyZeroIsAKeyLikeAnyOther) {
  // 0 is stored, read and deleted as an ordinary key, and deleting it brings Size back to 0.
  auto m = *Map::New(4, 0.5);
  EXPECT_FALSE(m.Get(0));
  m.Put(0, 7);
  EXPECT_EQ(m.Get(0), 7);
  EXPECT_EQ(m.Size(), 1);
  m.Del(0);
  EXPECT_FALSE(m.Get(0));
  EXPECT_EQ(m.Size(), 0);
}

// Keys that collide on their home pair, deleted from the middle of their probe run, and a
// random mix against a reference map.
TEST(IntIntMapTest, AgreesWithAReferenceUnderPutAndDelete) {
  auto m = *Map::New(8, 0.75);
  std::unordered_map<int64_t, int64_t> ref;
  // A fixed seed repeats the same sequence; keys span -300 to 299, a third of the steps delete
  // (some of absent keys), and the small start size forces many growths.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    int64_t key = static_cast<int64_t>(rng() % 600) - 300;  // negatives and 0 included
    if (rng() % 3 == 0) {
      m.Del(key);
      ref.erase(key);
    } else {
      m.Put(key, i);
      ref[key] = i;
    }
  }
  EXPECT_EQ(m.Size(), static_cast<int64_t>(ref.size()));
  for (int64_t key = -300; key < 300; ++key) {
    auto it = ref.find(key);
    if (it == ref.end()) {
      ASSERT_FALSE(m.Get(key)) << key;
    } else {
      ASSERT_EQ(m.Get(key), it->second) << key;
    }
  }
}

}  // namespace
}  // namespace korvald::intintmap
