/*
 * Tests BuildSeriesList, which turns a comma-separated list of ids, ranges, "*" and "-id" removals
 * into the matching series of a base, in the order of the items.
 */
#include "tasks/series_list.h"

#include <gtest/gtest.h>

#include "cust_error/catalogue.h"

namespace korvald::tasks {
namespace {

// Builds a base keyed by id, naming each series "s" plus its id. Only Id is compared.
std::map<int64_t, velkorn::SeriesT> Base(std::initializer_list<int64_t> ids) {
  std::map<int64_t, velkorn::SeriesT> all;
  for (int64_t id : ids) {
    velkorn::SeriesT s;
    s.Id = id;
    s.Name = "s" + std::to_string(id);
    all[id] = s;
  }
  return all;
}

TEST(SeriesList, ItemsApplyInOrder) {
  const auto all = Base({1, 2, 3, 4, 5, 9});
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"1,2,1", {1, 2, 1}},            // repeats are kept
      {"*,-3", {1, 2, 4, 5, 9}},       // removal from what came before
      {"-3,3", {3}},                   // ... and only from that
      {"5-2", {2, 3, 4, 5}},           // a range in either order
      {" 2 - 3 , 7 , 9 ", {2, 3, 9}},  // blanks; unknown ids add nothing
      {"1-3,-2", {1, 3}},
  };
  for (const auto& c : cases) {
    auto got = BuildSeriesList(c.text, all);
    ASSERT_TRUE(got.has_value()) << c.text;
    std::vector<int64_t> ids;
    for (const auto& s : *got) ids.push_back(s.Id);
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

// Refused lists include malformed items and lists whose result is empty. "7" names no known id,
// and "*,-1,-2" removes every series. All fail with IncorrectSeriesList.
TEST(SeriesList, InvalidOrEmptyListsAreRefused) {
  const auto all = Base({1, 2});
  for (const char* text :
       {"abc", "", "1,,2", "1,", "+1", "1-", "-", "1-2-3", "x-2", "7", "*,-1,-2"}) {
    auto got = BuildSeriesList(text, all);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Is(cust_error::IncorrectSeriesList)) << text;
  }
}

}  // namespace
}  // namespace korvald::tasks
