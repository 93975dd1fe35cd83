// The TCP API's sweep in the account watch: after account changes it drops exactly the parked
// sessions whose accounts no longer hold the credentials they logged in with.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tcp_clien_api/accounts.h"
#include "tcp_clien_api/sessions.h"

namespace korvald::tcp_clien_api {
namespace {

users::UserT Account(const std::string& login, uint64_t id) {
  users::UserT u = testing::MakeAccount(login, "pw");
  u.ID = id;
  return u;
}

// A parked session of `user`; its key.
std::string Park(const users::UserT& user) {
  auto key = Sessions().NewLiveKey();
  EXPECT_TRUE(key);
  SessionT s;
  s.Ip = "127.0.0.1";
  s.User = user;
  s.DropTime = std::chrono::system_clock::now();
  Sessions().Park(*key, s);
  return *key;
}

class StaleSessionsTest : public testing::AccountsFixture {};

TEST_F(StaleSessionsTest, DropsWhatTheRegistryDisowns) {
  struct Case {
    const char* login;
    std::function<void(users::UserT&)> change;  // empty: removed
    bool stays_parked;
  } cases[] = {
      {"same", [](users::UserT&) {}, true},
      {"flags", [](users::UserT& u) { u.Permission.CreateBase = true; }, true},
      {"password", [](users::UserT& u) { u.Password = users::PasswordHash("new", u.Salt); }, false},
      {"disabled", [](users::UserT& u) { u.Disabled = true; }, false},
      {"renamed", [](users::UserT& u) { u.Login = "renamed-away"; }, false},
      {"removed", {}, false},
  };
  std::vector<users::UserT> accounts;
  for (const Case& c : cases) accounts.push_back(Account(c.login, 10 + accounts.size()));
  LoadAccounts(accounts);
  std::vector<std::string> parked;
  for (const users::UserT& u : accounts) parked.push_back(Park(u));

  for (size_t i = 0; i < std::size(cases); ++i) {
    users::UserT u = accounts[i];
    if (!cases[i].change) {
      ASSERT_TRUE(users::Users.Remove(u.Login));
    } else if (cases[i].change(u); u.Login != accounts[i].Login) {
      ASSERT_TRUE(users::Users.Rename(accounts[i].Login, u));
    } else {
      ASSERT_TRUE(users::Users.Set(u));
    }
  }
  // The renamed account's old login is given to a new account with the same flags and more.
  ASSERT_TRUE(users::Users.Create(testing::MakeAccount("renamed", "pw")));

  DropStaleSessions();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The plain model: the registry's own answer for the account as it logged in.
    EXPECT_EQ(Sessions().TEST_IsParked(parked[i]), users::Users.CredentialsHold(accounts[i]))
        << c.login;
    EXPECT_EQ(Sessions().TEST_IsParked(parked[i]), c.stays_parked) << c.login;
  }
  for (const std::string& key : parked) {
    SessionT s;
    (void)Sessions().Claim(key, "127.0.0.1", &s);
    Sessions().DropLive(key);
  }
}

}  // namespace
}  // namespace korvald::tcp_clien_api
