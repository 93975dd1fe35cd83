// The LRU cache's chain, eviction and slot reuse.
#include "Plenvar/zelt/cache.h"

#include <gtest/gtest.h>

namespace korvald::zelt {
namespace {

using Chain = std::vector<std::string>;

TEST(Cache, EvictsLeastRecentlyUsedAndReusesFreedSlots) {
  CacheT<int> c(3);
  c.Put("a", 1);
  c.Put("b", 2);
  c.Put("c", 3);
  ASSERT_EQ(*c.Get("a"), 1);
  EXPECT_EQ(*c.TEST_Chain(), (Chain{"a", "c", "b"}));
  c.Put("d", 4);  // evicts b, taking its slot
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(*c.TEST_SlotOf("d"), 1);
  EXPECT_EQ(*c.TEST_Chain(), (Chain{"d", "a", "c"}));

  const int64_t c_slot = *c.TEST_SlotOf("c");
  EXPECT_TRUE(c.Remove("c"));  // c was the least recently used: end moves to its newer neighbour
  EXPECT_EQ(c.TEST_End(), *c.TEST_SlotOf("a"));
  EXPECT_FALSE(c.Remove("c"));
  c.Put("e", 5);
  EXPECT_EQ(*c.TEST_SlotOf("e"), c_slot);
  EXPECT_EQ(*c.TEST_Chain(), (Chain{"e", "d", "a"}));

  c.Put("d", 40);  // a present key is replaced and moves up
  EXPECT_EQ(*c.Get("d"), 40);
  EXPECT_EQ(*c.TEST_Chain(), (Chain{"d", "e", "a"}));
  EXPECT_FALSE(c.TEST_Up(3));
  EXPECT_FALSE(c.TEST_Up(-1));
}

TEST(Cache, RemovingEveryEntryEmptiesTheChain) {
  CacheT<int> c(2);
  c.Put("x", 1);
  ASSERT_TRUE(c.Remove("x"));
  EXPECT_EQ(c.TEST_Start(), -1);
  EXPECT_EQ(c.TEST_End(), -1);
  c.Put("y", 2);
  c.Put("z", 3);
  EXPECT_TRUE(c.Remove("z"));  // the most recently used one
  EXPECT_EQ(*c.TEST_Chain(), (Chain{"y"}));
  c.RemoveIf([](const std::string& k) { return k == "y"; });
  EXPECT_TRUE(c.TEST_Chain()->empty());
}

}  // namespace
}  // namespace korvald::zelt
