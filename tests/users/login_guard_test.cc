// The login back-off: when it holds an address or an account back, for how long, what a success
// and a known address change, the bound on what it keeps, and threads against a plain model.
#include "users/login_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvald::users {
namespace {

using Clock = LoginGuardT::Clock;
using std::chrono::seconds;

std::string Addr(size_t i) {
  return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

TEST(LoginGuardTest, AnAddressIsHeldBackByItsOwnCountForGrowingBoundedWindows) {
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
  // The address is held back for every account; the account, from one address, for nobody else.
  EXPECT_FALSE(g.Admit("bob", "192.0.2.1", t0 + seconds(4)));
  EXPECT_TRUE(g.Admit("alice", "192.0.2.2", t0 + seconds(4)));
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
  // One address never held the account back, all along; a success clears the address's count,
  // and a count is forgotten after a quiet while.
  EXPECT_TRUE(g.Admit("alice", "198.51.100.1", t));
  g.Succeeded("alice", "192.0.2.1", t);
  EXPECT_TRUE(g.Admit("bob", "192.0.2.1", t));
  for (int i = 0; i < LoginGuardT::kFreeFailures; ++i) g.Failed("", "192.0.2.50", t0);
  g.Failed("", "192.0.2.50", t0 + LoginGuardT::kForget + seconds(1));
  EXPECT_TRUE(g.Admit("", "192.0.2.50", t0 + LoginGuardT::kForget + seconds(1)));
}

// Failures from several addresses use up the account's share; then a stranger is checked once
// each refill, the account's own addresses all the time, and no flood holds it back longer.
TEST(LoginGuardTest, FailuresFromSeveralAddressesSlowTheAccountDown) {
  LoginGuardT g;
  const Clock::time_point t0{};
  g.Succeeded("alice", "192.0.2.7", t0);  // the operator's usual address
  // The operator's own mistakes do not use up the share.
  for (int i = 0; i < LoginGuardT::kAccountBurst; ++i) g.Failed("alice", "192.0.2.7", t0);
  g.Succeeded("alice", "192.0.2.7", t0);
  for (int i = 0; i < LoginGuardT::kAccountBurst; ++i) {
    ASSERT_TRUE(g.Admit("alice", Addr(i / 2), t0)) << i;
    g.Failed("alice", Addr(i / 2), t0);
  }
  EXPECT_FALSE(g.Admit("alice", "198.51.100.1", t0));
  EXPECT_TRUE(g.Admit("alice", "192.0.2.7", t0));
  EXPECT_TRUE(g.Admit("bob", "198.51.100.1", t0));
  // A success is no refill.
  g.Succeeded("alice", "192.0.2.7", t0);
  EXPECT_FALSE(g.Admit("alice", "198.51.100.1", t0 + LoginGuardT::kAccountRefill - seconds(1)));
  // One checked answer each refill, for as long as failures go on.
  Clock::time_point t = t0;
  for (int i = 0; i < 20; ++i) {
    t += LoginGuardT::kAccountRefill;
    ASSERT_TRUE(g.Admit("alice", Addr(100 + i), t)) << i;
    g.Failed("alice", Addr(100 + i), t);
    EXPECT_FALSE(g.Admit("alice", Addr(200 + i), t)) << i;
  }
  // Then at most a whole share's time past the last failure.
  EXPECT_FALSE(g.Admit("alice", "198.51.100.1", t + seconds(1)));
  EXPECT_TRUE(g.Admit("alice", "198.51.100.1",
                      t + LoginGuardT::kAccountRefill * LoginGuardT::kAccountBurst));
}

TEST(LoginGuardTest, TokenLoginsShareOneCount) {
  LoginGuardT g;
  const Clock::time_point t0{};
  g.SucceededToken("tagger", "192.0.2.7", t0);
  for (int i = 0; i < LoginGuardT::kAccountBurst; ++i) g.FailedToken(Addr(i / 2), t0);
  EXPECT_FALSE(g.AdmitToken("198.51.100.1", t0));
  EXPECT_TRUE(g.AdmitToken("192.0.2.7", t0));
  // Password logins are not held back by the tokens' share.
  EXPECT_TRUE(g.Admit("tagger", "198.51.100.1", t0));
  EXPECT_TRUE(g.Admit("", "198.51.100.1", t0));
}

// A full address table used to leave every further address uncounted; a full account table
// every further account.
TEST(LoginGuardTest, FullTablesKeepHoldingBack) {
  LoginGuardT g;
  const Clock::time_point t0{};
  // Each address fails a whole window's worth; more addresses than are kept.
  for (size_t i = 0; i < LoginGuardT::kMaxEntries + 10; ++i) {
    for (int k = 0; k <= LoginGuardT::kFreeFailures; ++k) g.Failed("", Addr(i), t0);
  }
  // The newest are held back; the oldest made room for them.
  EXPECT_FALSE(g.Admit("", Addr(LoginGuardT::kMaxEntries + 9), t0));
  EXPECT_TRUE(g.Admit("", Addr(0), t0));
  for (int k = 0; k <= LoginGuardT::kFreeFailures; ++k) g.Failed("", "192.0.2.99", t0);
  EXPECT_FALSE(g.Admit("", "192.0.2.99", t0));

  // Every account's share in use: the next accounts share one more.
  for (size_t i = 0; i < LoginGuardT::kMaxEntries; ++i) g.Failed("a" + std::to_string(i), "", t0);
  for (int i = 0; i < LoginGuardT::kAccountBurst; ++i) {
    g.Failed("late" + std::to_string(i), Addr(i), t0);
  }
  EXPECT_FALSE(g.Admit("late0", "198.51.100.1", t0));
  // Once shares are whole again there is room.
  const auto later = t0 + LoginGuardT::kAccountRefill * (LoginGuardT::kAccountBurst + 1);
  EXPECT_TRUE(g.Admit("late0", "198.51.100.1", later));
}

// The rules written plainly, without bounds: what the guard answers once a set of failures and
// successes has been applied, in any order of threads, whenever each op's address is one
// thread's own.
struct ModelT {
  std::map<std::string, int> failures;  // address -> failures (one moment: no windows)
  std::map<std::string, int> taken;     // account -> failures taken from its share
  std::map<std::string, std::set<std::string>> good;
  void Failed(const std::string& account, const std::string& address) {
    ++failures[address];
    if (!account.empty() && !good[account].count(address)) ++taken[account];
  }
  void Succeeded(const std::string& account, const std::string& address) {
    failures.erase(address);
    good[account].insert(address);
  }
  bool Admit(const std::string& account, const std::string& address) {
    if (failures[address] > LoginGuardT::kFreeFailures) return false;
    if (account.empty() || good[account].count(address)) return true;
    return taken[account] < LoginGuardT::kAccountBurst;
  }
};

TEST(LoginGuardTest, ThreadsAgreeWithThePlainModel) {
  const Clock::time_point t0{};
  struct Op {
    bool success;
    std::string account, address;
  };
  const std::vector<std::string> accounts = {"", "alice", "bob", "carol"};
  std::vector<std::vector<Op>> per_thread(8);
  for (size_t t = 0; t < per_thread.size(); ++t) {
    for (size_t i = 0; i < 60; ++i) {
      const std::string& account = accounts[(t * 7 + i * 3) % accounts.size()];
      // Each thread's addresses are its own, so the order inside one address is the thread's.
      const std::string address = "192.0." + std::to_string(t) + "." + std::to_string(i % 5);
      // A few successes: no account gets more known addresses than the guard keeps.
      per_thread[t].push_back({(t + i) % 23 == 0 && !account.empty(), account, address});
    }
  }
  LoginGuardT g;
  std::vector<std::thread> threads;
  for (const auto& ops : per_thread) {
    threads.emplace_back([&g, &ops, t0] {
      for (const Op& op : ops) {
        (void)g.Admit(op.account, op.address, t0);
        if (op.success) {
          g.Succeeded(op.account, op.address, t0);
        } else {
          g.Failed(op.account, op.address, t0);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Whether a failure takes from its account's share depends on whether its address was known
  // then, which only the address's own thread decides: the model replays the threads one after
  // the other, each in its order.
  ModelT m;
  for (const auto& ops : per_thread) {
    for (const Op& op : ops)
      op.success ? m.Succeeded(op.account, op.address) : m.Failed(op.account, op.address);
  }
  for (const std::string& account : accounts) {
    for (size_t t = 0; t < per_thread.size() + 1; ++t) {
      for (size_t i = 0; i < 5; ++i) {
        const std::string address = "192.0." + std::to_string(t) + "." + std::to_string(i);
        EXPECT_EQ(g.Admit(account, address, t0), m.Admit(account, address))
            << account << " " << address;
      }
    }
  }
}

}  // namespace
}  // namespace korvald::users
