// The account watch against the registry's own answers: after account changes it ends exactly
// the live holders that the registry no longer lets act (each once), runs every sweep, runs on
// the blocking pool when a change is published, and stays right while holders come and go on
// other threads.
#include "users/account_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event/event_system.h"
#include "project/project.h"
#include "testing/poll.h"
#include "testing/test_dir.h"

namespace korvald::users {
namespace {

UserT Account(const std::string& login, uint64_t id) {
  UserT u;
  u.ID = id;
  u.Login = login;
  u.Salt = NewSalt();
  u.Password = PasswordHash("pw", u.Salt);
  return u;
}

class AccountWatchTest : public ::testing::Test {
 protected:
  void Load(const std::vector<UserT>& accounts) {
    auto db = zelt::PlenvarT::Open((dir_ / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(reg_.Load(*db, (dir_ / "db.udl").string()));
    for (const UserT& u : accounts) ASSERT_TRUE(reg_.Set(u));
  }
  testing::TestDir dir_{"watch"};
  LoginsT reg_;
  // Never freed, as the process's own is: a run on the pool may still be ending as the test ends
  // (it asks the registry nothing once no holder is watched).
  AccountWatchT& watch_ = *new AccountWatchT(reg_);
};

TEST_F(AccountWatchTest, EndsWhatTheRegistryNoLongerLetsActAndRunsTheSweeps) {
  struct Case {
    const char* login;
    std::function<void(UserT&)> change;  // empty: removed
    bool stays;
  } cases[] = {
      {"same", [](UserT&) {}, true},
      {"flags", [](UserT& u) { u.Permission.CreateBase = true; }, true},
      {"password", [](UserT& u) { u.Password = PasswordHash("new", u.Salt); }, true},
      {"disabled", [](UserT& u) { u.Disabled = true; }, false},
      {"renamed", [](UserT& u) { u.Login = "renamed-away"; }, false},
      {"removed", {}, false},
  };
  std::vector<UserT> accounts;
  for (const Case& c : cases) accounts.push_back(Account(c.login, 10 + accounts.size()));
  Load(accounts);
  // Two holders of each account; each counts how often it was ended.
  std::vector<int> ends(2 * std::size(cases), 0);
  std::vector<uint64_t> tickets;
  for (size_t i = 0; i < ends.size(); ++i) {
    const UserT& u = accounts[i / 2];
    tickets.push_back(watch_.Watch(u.ID, u.Login, [&ends, i] { ++ends[i]; }));
  }
  // A holder unwatched before the change is not the watch's any more.
  int gone_ends = 0;
  watch_.Unwatch(watch_.Watch(accounts[3].ID, accounts[3].Login, [&] { ++gone_ends; }));
  std::atomic<int> swept{0};
  const uint64_t sweep = watch_.AddSweep([&] { ++swept; });

  for (size_t i = 0; i < std::size(cases); ++i) {
    UserT u = accounts[i];
    if (!cases[i].change) {
      ASSERT_TRUE(reg_.Remove(u.Login));
    } else if (cases[i].change(u); u.Login != accounts[i].Login) {
      ASSERT_TRUE(reg_.Rename(accounts[i].Login, u));
    } else {
      ASSERT_TRUE(reg_.Set(u));
    }
  }
  // The renamed account's old login is given to a new account: it is another account.
  ASSERT_TRUE(reg_.Create(Account("renamed", 0)));

  watch_.Check();
  watch_.Check();  // a second run ends nothing twice
  for (size_t i = 0; i < ends.size(); ++i) {
    const Case& c = cases[i / 2];
    const UserT& u = accounts[i / 2];
    // The plain model: the registry's own answer for the account as it logged in.
    EXPECT_EQ(ends[i], reg_.Acting(u.ID, u.Login) ? 0 : 1) << c.login;
    EXPECT_EQ(ends[i] == 0, c.stays) << c.login;
  }
  EXPECT_EQ(gone_ends, 0);
  EXPECT_EQ(swept.load(), 2);
  EXPECT_EQ(watch_.TEST_Watched(), 6u);
  for (uint64_t t : tickets) watch_.Unwatch(t);
  EXPECT_EQ(watch_.TEST_Watched(), 0u);

  // A published change runs the watch on the blocking pool, not on the publisher's thread.
  std::atomic<bool> ran_elsewhere{false};
  const std::thread::id publisher = std::this_thread::get_id();
  const uint64_t probe = watch_.AddSweep([&] {
    if (std::this_thread::get_id() != publisher) ran_elsewhere = true;
  });
  event::Event().Publish(event::EventT{event::UpdateUser, {}}, -1);
  EXPECT_TRUE(korvald::testing::PollUntil([&] { return ran_elsewhere.load(); }));
  EXPECT_TRUE(korvald::testing::PollUntil([&] { return swept.load() >= 3; }));
  watch_.RemoveSweep(probe);
  watch_.RemoveSweep(sweep);
}

// Holders of an enabled and of a disabled account are watched and unwatched on several threads
// while the watch runs on another: a holder of the enabled account is never ended, and every one
// of the disabled account still watched at the end is ended by the next run.
TEST_F(AccountWatchTest, HoldersComeAndGoWhileTheWatchRuns) {
  const UserT ok = Account("ok", 1), off = Account("off", 2);
  Load({ok, off});
  UserT disabled = off;
  disabled.Disabled = true;
  ASSERT_TRUE(reg_.Set(disabled));

  constexpr int kThreads = 4, kEach = 200;
  struct Kept {
    bool of_ok;
    uint64_t ticket;
    std::shared_ptr<std::atomic<int>> ends;
  };
  std::vector<std::vector<Kept>> kept(kThreads);
  std::atomic<int> running{kThreads};
  std::thread runner([&] {
    while (running.load() > 0) watch_.Check();
  });
  std::vector<std::thread> owners;
  for (int t = 0; t < kThreads; ++t) {
    owners.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const UserT& u = i % 2 ? ok : off;
        auto ends = std::make_shared<std::atomic<int>>(0);
        const uint64_t ticket = watch_.Watch(u.ID, u.Login, [ends] { ends->fetch_add(1); });
        // Every other pair stays watched to the end.
        if (i % 4 < 2) {
          kept[t].push_back(Kept{i % 2 == 1, ticket, ends});
        } else {
          watch_.Unwatch(ticket);
        }
      }
      running.fetch_sub(1);
    });
  }
  for (auto& th : owners) th.join();
  runner.join();
  watch_.Check();
  size_t ended = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const Kept& k : kept[t]) {
      EXPECT_EQ(k.ends->load(), k.of_ok ? 0 : 1) << "thread " << t;
      ended += static_cast<size_t>(k.ends->load());
      watch_.Unwatch(k.ticket);
    }
  }
  EXPECT_EQ(ended, static_cast<size_t>(kThreads * kEach / 4));
  EXPECT_EQ(watch_.TEST_Watched(), 0u);
}

}  // namespace
}  // namespace korvald::users
