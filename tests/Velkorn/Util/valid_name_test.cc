/*
 * Table test for ValidName, which accepts any name, empty and non-ASCII ones included, except a
 * name that starts with a dot or that holds a path separator, *, ;, :, or a control byte such as
 * NUL, tab, newline, 0x1f or DEL.
 */
#include "Velkorn/Util/valid_name.h"

#include <gtest/gtest.h>

#include <string>

namespace korvald::util {
namespace {

TEST(ValidNameTest, Table) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"plant_01", true},
      {"", true},  // callers that need a name refuse "" themselves
      {"a.b", true},
      {"name?[1]", true},
      {"Завод", true},
      {"a b", true},
      {".hidden", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*", false},
      {"a;b", false},
      {"c:x", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\nb", false},
      {"\x1f", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace korvald::util
