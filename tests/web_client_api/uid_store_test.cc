#include "web_client_api/uid_store.h"

#include <gtest/gtest.h>

#include <set>

namespace korvald::web_client_api {
namespace {

users::UserT User(const std::string& login) {
  users::UserT u;
  u.Login = login;
  return u;
}

// The login a socket opening with `uid` would act for, or none.
std::optional<std::string> SocketLogin(const UidStoreT& store, const std::string& uid) {
  auto account = store.SocketAccount(uid);
  if (!account) return std::nullopt;
  return account->Login;
}

TEST(UidStoreTest, UidsAreLongRandomAndDistinct) {
  UidStoreT store;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto uid = store.Issue(User("admin"), 1000);
    ASSERT_TRUE(uid);
    EXPECT_EQ(uid->size(), 33u);
    EXPECT_EQ((*uid)[0], 'f');
    EXPECT_TRUE(seen.insert(*uid).second);
  }
  EXPECT_EQ(store.Size(), 200u);
}

TEST(UidStoreTest, EndedSocketClosesTheUidAndSweepCountsFromTheEnd) {
  UidStoreT store;
  auto uid = *store.Issue(User("admin"), 1000);
  auto other = *store.Issue(User("plain"), 1000);
  EXPECT_EQ(SocketLogin(store, uid), "admin");
  EXPECT_EQ(SocketLogin(store, "f123"), std::nullopt);

  store.SocketEnded(uid, 1500);
  EXPECT_EQ(SocketLogin(store, uid), std::nullopt);

  store.Sweep(1600);  // both exactly 600 s / 100 s old: kept
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(SocketLogin(store, other), "plain");
  store.Sweep(1601);  // the unused uid is 601 s old
  EXPECT_EQ(SocketLogin(store, other), std::nullopt);
  EXPECT_EQ(store.Size(), 1u);
  store.Sweep(2101);
  EXPECT_EQ(store.Size(), 0u);
}

}  // namespace
}  // namespace korvald::web_client_api
