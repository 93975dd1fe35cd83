// The login back-off: when it holds an account or an address back, for how long, what a success
// and a known address change, and the bound on what it keeps.
#include "users/login_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvald::users {
namespace {

using Clock = LoginGuardT::Clock;
using std::chrono::seconds;

TEST(LoginGuardTest, HoldsBackAfterTheFreeFailuresForGrowingBoundedWindows) {
  LoginGuardT g;
  const Clock::time_point t0{};
  for (int i = 0; i < LoginGuardT::kFreeFailures; ++i) {
    ASSERT_TRUE(g.Admit("alice", "192.0.2.1", t0)) << i;
    g.Failed("alice", "192.0.2.1", t0);
  }
  // Five failures cost nothing; the sixth opens the first window.
  EXPECT_TRUE(g.Admit("alice", "192.0.2.1", t0));
  g.Failed("alice", "192.0.2.1", t0);
  EXPECT_FALSE(g.Admit("alice", "192.0.2.1", t0 + seconds(4)));
  // The account is held back from another address, the address for another account.
  EXPECT_FALSE(g.Admit("alice", "192.0.2.2", t0 + seconds(4)));
  EXPECT_FALSE(g.Admit("bob", "192.0.2.1", t0 + seconds(4)));
  EXPECT_TRUE(g.Admit("bob", "192.0.2.2", t0 + seconds(4)));
  EXPECT_TRUE(g.Admit("alice", "192.0.2.1", t0 + seconds(5)));

  // Each further failure doubles the window, up to the bound, however many come.
  Clock::time_point t = t0 + seconds(5);
  const Clock::duration want[] = {seconds(10), seconds(20), seconds(40), seconds(60), seconds(60)};
  for (Clock::duration w : want) {
    g.Failed("alice", "192.0.2.1", t);
    EXPECT_FALSE(g.Admit("alice", "192.0.2.1", t + w - seconds(1)));
    EXPECT_TRUE(g.Admit("alice", "192.0.2.1", t + w));
    t += w;
  }
  // Tries held back do not count: the window after the last failure stays the bound.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(g.Admit("alice", "192.0.2.1", t - seconds(1)));
  g.Failed("alice", "192.0.2.1", t);
  EXPECT_TRUE(g.Admit("alice", "192.0.2.1", t + LoginGuardT::kMaxWindow));
}

TEST(LoginGuardTest, SuccessClearsAndKnownAddressesPassTheAccountsWindow) {
  LoginGuardT g;
  const Clock::time_point t0{};
  g.Succeeded("alice", "192.0.2.7", t0);  // the operator's usual address
  for (int i = 0; i <= LoginGuardT::kFreeFailures; ++i) g.Failed("alice", "203.0.113.9", t0);
  // A stranger's failures hold the account back for everyone but the addresses it logged in
  // from, and the stranger's address for everything.
  EXPECT_FALSE(g.Admit("alice", "198.51.100.1", t0));
  EXPECT_FALSE(g.Admit("alice", "203.0.113.9", t0));
  EXPECT_TRUE(g.Admit("alice", "192.0.2.7", t0));
  // A success clears the account's count.
  g.Succeeded("alice", "192.0.2.7", t0);
  EXPECT_TRUE(g.Admit("alice", "198.51.100.1", t0));
  // A count is forgotten after a quiet while: the next failure is a first one again.
  for (int i = 0; i < LoginGuardT::kFreeFailures; ++i) g.Failed("bob", "192.0.2.50", t0);
  g.Failed("bob", "192.0.2.50", t0 + LoginGuardT::kForget + seconds(1));
  EXPECT_TRUE(g.Admit("bob", "192.0.2.50", t0 + LoginGuardT::kForget + seconds(1)));
}

TEST(LoginGuardTest, AddressesPastTheBoundAreNotCountedButAccountsStill) {
  LoginGuardT g;
  const Clock::time_point t0{};
  auto addr = [](size_t i) {
    return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
  };
  // Each address fails a whole window's worth; more addresses than are kept.
  for (size_t i = 0; i < LoginGuardT::kMaxEntries + 10; ++i) {
    for (int k = 0; k <= LoginGuardT::kFreeFailures; ++k) g.Failed("", addr(i), t0);
  }
  EXPECT_FALSE(g.Admit("", addr(0), t0));
  EXPECT_TRUE(g.Admit("", addr(LoginGuardT::kMaxEntries + 5), t0));
  // An account named by a flood from new addresses is held back all the same.
  for (int k = 0; k <= LoginGuardT::kFreeFailures; ++k) {
    g.Failed("alice", addr(LoginGuardT::kMaxEntries + 100 + k), t0);
  }
  EXPECT_FALSE(g.Admit("alice", addr(LoginGuardT::kMaxEntries + 200), t0));
  // Once the counts are forgotten there is room again.
  const auto later = t0 + LoginGuardT::kForget + LoginGuardT::kMaxWindow + seconds(2);
  for (int k = 0; k <= LoginGuardT::kFreeFailures; ++k) g.Failed("", "192.0.2.99", later);
  EXPECT_FALSE(g.Admit("", "192.0.2.99", later));
}

// Threads failing and checking at once: the counts stay those of a plain tally.
TEST(LoginGuardTest, ConcurrentFailuresCountLikeOneThread) {
  LoginGuardT g;
  const Clock::time_point t0{};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&g, t0, t] {
      const std::string mine = "192.0.2." + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        (void)g.Admit("shared", mine, t0);
        // Thread t fails kFreeFailures times from its own address, all on the shared account.
        if (i < LoginGuardT::kFreeFailures) g.Failed("shared", mine, t0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 x 5 failures on the account: held back; 5 per address: not.
  EXPECT_FALSE(g.Admit("shared", "198.51.100.1", t0));
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(g.Admit("", "192.0.2." + std::to_string(t), t0));
}

}  // namespace
}  // namespace korvald::users
