// The bases a socket holds: one registry connection per held name, never a release of a holding
// the socket did not make.
#include "web_client_api/session.h"

#include <gtest/gtest.h>

#include "cust_error/catalogue.h"
#include "web_fixture.h"

namespace korvald::web_client_api {
namespace {

class SessionTest : public testing::WebFixture {};

int64_t Connections(const std::string& name) {
  auto b = velkorn::Bases.Get(name);
  if (!b) return -1;
  return (*b)->GetConnectionsCount();
}

TEST_F(SessionTest, HeldBasesConnectOnceAndReleaseOnlyTheirOwn) {
  MakeBase("b1");
  SessionT& a = NewSession();
  SessionT& b = NewSession();
  ASSERT_TRUE(a.ConnectBase("b1"));
  auto again = a.ConnectBase("b1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(cust_error::BaseAlreadyConnect));
  auto base = velkorn::Bases.Get("b1");
  ASSERT_TRUE(base);
  ASSERT_TRUE(a.EnsureBase((*base)->Db(), "b1"));  // held and open: nothing more
  EXPECT_EQ(Connections("b1"), 1);
  ASSERT_TRUE(b.DisconnectBase("b1"));  // b never held it
  EXPECT_EQ(Connections("b1"), 1);
  ASSERT_TRUE(b.EnsureBase(nullptr, "b1"));
  EXPECT_EQ(Connections("b1"), 2);
  a.DisconnectAll();
  b.DisconnectAll();
  EXPECT_EQ(Connections("b1"), 0);
  EXPECT_TRUE(a.HeldBases().empty());
}

}  // namespace
}  // namespace korvald::web_client_api
