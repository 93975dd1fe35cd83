#include "Velkorn/Util/is_exists_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/test_dir.h"

namespace korvald::util {
namespace {

TEST(IsExistsFileTest, ExistingMissingAndBrokenPaths) {
  testing::TestDir dir("exists");
  std::ofstream(dir / "f") << "x";
  EXPECT_TRUE(IsExistsFile((dir / "f").string()).value());
  EXPECT_TRUE(IsExistsFile(dir.str()).value());
  EXPECT_FALSE(IsExistsFile((dir / "missing").string()).value());
  // A file used as a folder is neither there nor absent: the query itself fails.
  auto through_file = IsExistsFile((dir / "f" / "x").string());
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().kind(), cust_error::Error::Kind::kIo);
}

}  // namespace
}  // namespace korvald::util
