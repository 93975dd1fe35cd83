// The TCP account watch: after account changes it closes exactly the live connections and drops
// exactly the parked sessions that the registry no longer stands behind, also while connections
// come and go on other threads.
#include "tcp_clien_api/account_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tcp_clien_api/accounts.h"
#include "tcp_clien_api/fake_stream.h"
#include "tcp_clien_api/sessions.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::FakeStream;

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

class AccountWatchTest : public testing::AccountsFixture {};

TEST_F(AccountWatchTest, ClosesAndDropsWhatTheRegistryDisowns) {
  struct Case {
    const char* login;
    std::function<void(users::UserT&)> change;  // empty: removed
    bool stays_open, stays_parked;
  } cases[] = {
      {"same", [](users::UserT&) {}, true, true},
      {"flags", [](users::UserT& u) { u.Permission.CreateBase = true; }, true, true},
      {"password", [](users::UserT& u) { u.Password = users::PasswordHash("new", u.Salt); }, true,
       false},
      {"disabled", [](users::UserT& u) { u.Disabled = true; }, false, false},
      {"renamed", [](users::UserT& u) { u.Login = "renamed-away"; }, false, false},
      {"removed", {}, false, false},
  };
  std::vector<users::UserT> accounts;
  for (const Case& c : cases) accounts.push_back(Account(c.login, 10 + accounts.size()));
  LoadAccounts(accounts);

  std::vector<std::shared_ptr<FakeStream>> live;
  std::vector<uint64_t> tickets;
  std::vector<std::string> parked;
  for (const users::UserT& u : accounts) {
    live.push_back(std::make_shared<FakeStream>(std::vector<uint8_t>{}));
    tickets.push_back(WatchConnection(live.back(), u));
    parked.push_back(Park(u));
  }
  // A connection that ended before the change is not the watch's any more.
  auto gone = std::make_shared<FakeStream>(std::vector<uint8_t>{});
  UnwatchConnection(WatchConnection(gone, accounts[3]));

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
    // The plain model: the registry's own answers for the account as it logged in.
    EXPECT_EQ(!live[i]->closed(),
              users::Users.Acting(accounts[i].ID, accounts[i].Login).has_value())
        << c.login;
    EXPECT_EQ(Sessions().TEST_IsParked(parked[i]), users::Users.CredentialsHold(accounts[i]))
        << c.login;
    EXPECT_EQ(!live[i]->closed(), c.stays_open) << c.login;
    EXPECT_EQ(Sessions().TEST_IsParked(parked[i]), c.stays_parked) << c.login;
    UnwatchConnection(tickets[i]);
  }
  EXPECT_FALSE(gone->closed());
  for (const std::string& key : parked) {
    SessionT s;
    (void)Sessions().Claim(key, "127.0.0.1", &s);
    Sessions().DropLive(key);
  }
}

// Connections of an enabled and of a disabled account are watched and unwatched on several
// threads while the watch runs on another: an enabled account's connection is never closed, and
// every connection of the disabled account still watched at the end is closed by the next run.
TEST_F(AccountWatchTest, ConnectionsComeAndGoWhileTheWatchRuns) {
  const users::UserT ok = Account("ok", 1), off = Account("off", 2);
  LoadAccounts({ok, off});
  users::UserT disabled = off;
  disabled.Disabled = true;
  ASSERT_TRUE(users::Users.Set(disabled));

  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<std::shared_ptr<FakeStream>>> kept(kThreads);
  std::vector<std::vector<uint64_t>> kept_tickets(kThreads);
  std::atomic<int> running{kThreads};
  std::thread watch([&] {
    while (running.load() > 0) DropStaleSessions();
  });
  std::vector<std::thread> owners;
  for (int t = 0; t < kThreads; ++t) {
    owners.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto s = std::make_shared<FakeStream>(std::vector<uint8_t>{});
        const uint64_t ticket = WatchConnection(s, i % 2 ? ok : off);
        // Every other pair stays watched to the end.
        if (i % 4 < 2) {
          kept[t].push_back(s);
          kept_tickets[t].push_back(ticket);
        } else {
          UnwatchConnection(ticket);
        }
      }
      running.fetch_sub(1);
    });
  }
  for (auto& th : owners) th.join();
  watch.join();
  DropStaleSessions();
  size_t closed = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < kept[t].size(); ++i) {
      const bool of_ok = i % 2 == 1;
      EXPECT_EQ(kept[t][i]->closed(), !of_ok) << "thread " << t << " connection " << i;
      closed += kept[t][i]->closed();
      UnwatchConnection(kept_tickets[t][i]);
    }
  }
  EXPECT_EQ(closed, static_cast<size_t>(kThreads * kEach / 4));
}

}  // namespace
}  // namespace korvald::tcp_clien_api
