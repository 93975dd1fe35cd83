/*
 * Checks that CreateHash returns the MD5 digest as 32 lowercase hex characters, also for empty
 * input and for input with an embedded NUL byte.
 */
#include "Velkorn/Util/hash.h"

#include <gtest/gtest.h>

namespace korvald::util {
namespace {

TEST(HashTest, Md5LowerCaseHex) {
  EXPECT_EQ(CreateHash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CreateHash("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(CreateHash(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

}  // namespace
}  // namespace korvald::util
