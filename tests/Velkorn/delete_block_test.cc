#include "Velkorn/delete_block.h"

#include <gtest/gtest.h>

#include "Velkorn/test_files.h"
#include "testing/test_dir.h"

namespace korvald::velkorn {
namespace {

using testing::ReadFile;

class DeleteBlockTest : public ::testing::Test {
 protected:
  korvald::testing::TestDir dir{"dmi"};
  std::string prefix = (dir / "b").string();
};

TEST_F(DeleteBlockTest, OldestFreedFirstAndRecordsMarkedWhenHandedOut) {
  DeleteBlockT d;
  ASSERT_TRUE(d.Open(prefix));
  EXPECT_EQ(ReadFile(prefix + ".dmi"), testing::FromHex("0000000000000002"));
  EXPECT_FALSE(d.Check());
  EXPECT_EQ(d.Get().error().Message(), "empty");
  ASSERT_TRUE(d.Put(8100));
  ASSERT_TRUE(d.Put(4050));
  EXPECT_EQ(ReadFile(prefix + ".dmi"),
            testing::FromHex("0000000000000002 00000009 0000000000001fa4 00"
                             "00000009 0000000000000fd2 00"));
  EXPECT_EQ(*d.Get(), 8100);
  EXPECT_EQ(ReadFile(prefix + ".dmi")[20], 1);  // handed out
  ASSERT_TRUE(d.Put(12150));                    // written over the handed-out record
  EXPECT_EQ(ReadFile(prefix + ".dmi").size(), 8u + 2 * 13);
  EXPECT_EQ(testing::I64At(ReadFile(prefix + ".dmi"), 12), 12150);
  ASSERT_TRUE(d.Close());
  DeleteBlockT again;
  ASSERT_TRUE(again.Open(prefix));
  EXPECT_EQ(*again.Get(), 12150);  // file order
  EXPECT_EQ(*again.Get(), 4050);
}

TEST_F(DeleteBlockTest, CompactsOnlyAboveTenReusablePlaces) {
  for (int handed_out : {10, 11}) {
    std::filesystem::remove(prefix + ".dmi");
    DeleteBlockT d;
    ASSERT_TRUE(d.Open(prefix));
    for (int i = 0; i < handed_out + 3; ++i) ASSERT_TRUE(d.Put(4050 * (i + 1)));
    for (int i = 0; i < handed_out; ++i) ASSERT_TRUE(d.Get());
    ASSERT_TRUE(d.Close());
    size_t want = handed_out > 10 ? 47 : 8 + 13 * (handed_out + 3);
    EXPECT_EQ(ReadFile(prefix + ".dmi").size(), want) << handed_out;
    DeleteBlockT again;
    ASSERT_TRUE(again.Open(prefix));
    EXPECT_EQ(again.Count(), 3u);
  }
}

TEST_F(DeleteBlockTest, OlderVersionsAndDamage) {
  testing::WriteFile(prefix + ".dmi",
                     testing::FromHex("0000000000000001 00000009 0000000000000fd2 00"));
  DeleteBlockT d;
  ASSERT_TRUE(d.Open(prefix));
  EXPECT_EQ(*d.Get(), 4050);
  ASSERT_TRUE(d.Close());
  for (const char* hex : {"0000000000000002 00000008 0000000000000fd2",
                          "0000000000000002 7fffffff 00", "0000000000000002 0000"}) {
    testing::WriteFile(prefix + ".dmi", testing::FromHex(hex));
    DeleteBlockT bad;
    auto st = bad.Open(prefix);
    ASSERT_FALSE(st) << hex;
    EXPECT_EQ(st.error().Message(), "decode dIndex error");
  }
}

// A record longer than 9 bytes is read for its first 9. Handing it out used to rewrite it as a
// 9-byte record, and the next Put wrote a 9-byte record over its place; either way the bytes left
// behind were read as records of their own, so the next open failed or found blocks that were
// never freed. Now only its flag changes and its place is not reused.
TEST_F(DeleteBlockTest, LongerRecordsKeepTheirLength) {
  const std::string longer = "00000010 0000000000000fd2 00 aabbccddeeff11";
  const std::string normal = "00000009 0000000000001fa4 00";
  testing::WriteFile(prefix + ".dmi", testing::FromHex("0000000000000002" + longer + normal));
  DeleteBlockT d;
  ASSERT_TRUE(d.Open(prefix));
  EXPECT_EQ(*d.Get(), 4050);
  ASSERT_TRUE(d.Put(12150));
  EXPECT_EQ(ReadFile(prefix + ".dmi"),
            testing::FromHex("0000000000000002 00000010 0000000000000fd2 01 aabbccddeeff11" +
                             normal + "00000009 0000000000002f76 00"));
  ASSERT_TRUE(d.Close());
  DeleteBlockT again;
  ASSERT_TRUE(again.Open(prefix));
  EXPECT_EQ(again.Count(), 2u);
  EXPECT_EQ(*again.Get(), 8100);
  EXPECT_EQ(*again.Get(), 12150);
}

}  // namespace
}  // namespace korvald::velkorn
