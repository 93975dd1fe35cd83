/*
 * Tests GetFloat and GetBool, which read a Value of any kind as a double or a bool. Numbers
 * convert, text is parsed, and byte runs and the empty Value give 0 or false rather than an error.
 */
#include "tamv-convert/numeric_view.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvald::tamv_types {
namespace {

TEST(NumericViewTest, GetFloat) {
  struct Case {
    Value v;
    double want;
  } cases[] = {
      {true, 1},    {false, 0},     {int8_t{-3}, -3},          {uint64_t{7}, 7},
      {1.5f, 1.5},  {-2.25, -2.25}, {std::string("2.5"), 2.5}, {Bytes{1}, 0},
      {Value{}, 0},
  };
  for (const auto& c : cases) {
    auto got = GetFloat(c.v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // Only text that fails to parse is an error, and the message names that text.
  auto bad = GetFloat(std::string("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ParseFloat: parsing \"x\": invalid syntax");
}

// Text must be 1, 0, t, f, true or false, in lower case, upper case or with a leading capital.
// Mixed case such as "tRUE" fails, as do "yes" and empty text. Numbers are true when nonzero, so
// -0.0 is false and NaN is true.
TEST(NumericViewTest, GetBool) {
  struct Case {
    Value v;
    bool want;
  } cases[] = {
      {std::string("1"), true},
      {std::string("t"), true},
      {std::string("T"), true},
      {std::string("TRUE"), true},
      {std::string("true"), true},
      {std::string("True"), true},
      {std::string("0"), false},
      {std::string("f"), false},
      {std::string("F"), false},
      {std::string("FALSE"), false},
      {std::string("false"), false},
      {std::string("False"), false},
      {0.0, false},
      {-0.0, false},
      {0.5f, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
      {int16_t{0}, false},
      {uint32_t{9}, true},
      {true, true},
      {Bytes{1}, false},
      {Value{}, false},
  };
  for (const auto& c : cases) {
    auto got = GetBool(c.v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  for (const char* text : {"yes", "tRUE", ""}) {
    auto bad = GetBool(std::string(text));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              std::string("ParseBool: parsing \"") + text + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace korvald::tamv_types
