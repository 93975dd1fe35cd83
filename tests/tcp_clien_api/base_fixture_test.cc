// The TCP test main folder: a base made in the registry opens through the TCP API's registry
// with one holding per base name, and closes when the last holding goes.
#include "tcp_clien_api/base_fixture.h"


namespace korvald::tcp_clien_api {
namespace {

class EngineRegistryTest : public testing::BaseFixture {};

TEST_F(EngineRegistryTest, ConnectOpensAndLastDisconnectCloses) {
  MakeBase("plant");
  auto k1 = DBs().Connect("plant");
  auto k2 = DBs().Connect("plant");
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  auto db = DBs().Get(*k1);
  ASSERT_TRUE(db && *db);
  EXPECT_FALSE((*db)->IsClose());
  ASSERT_TRUE(DBs().Disconnect(*k1));
  EXPECT_FALSE((*db)->IsClose());
  ASSERT_TRUE(DBs().Disconnect(*k2));
  EXPECT_TRUE((*db)->IsClose());

  auto missing = DBs().Connect("nowhere");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace korvald::tcp_clien_api
