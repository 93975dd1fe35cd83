#include "web_client_api/uid_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace korvald::web_client_api {
namespace {

users::UserT User(const std::string& login, uint64_t id = 1) {
  users::UserT u;
  u.ID = id;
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
    auto uid = store.Issue(User("user" + std::to_string(i), i), 1000);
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
  auto other = *store.Issue(User("plain", 2), 1000);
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

// The store against a plain list of its entries, each rule applied by a walk over all of them:
// issues past an account's cap drop its oldest entry, ended sockets take the account out and
// restart the life, sweeps drop what has lived past 600 s, dropped accounts lose their uids.
TEST(UidStoreTest, AgreesWithAPlainListOfEntries) {
  struct ModelEntry {
    uint64_t account;
    uint64_t order;
    int64_t life_from;
    bool holds;  // the account is still in it
  };
  std::map<std::string, ModelEntry> model;
  std::vector<std::string> issued;  // every uid ever issued, swept ones included
  const std::vector<users::UserT> accounts = {User("a", 1), User("b", 2), User("c", 3)};
  UidStoreT store;
  std::mt19937 rng(38);
  int64_t now = 1'000'000;
  uint64_t order = 0;
  for (int step = 0; step < 20000; ++step) {
    now += static_cast<int64_t>(rng() % 40);
    const unsigned op = rng() % 10;
    if (op < 5) {
      const users::UserT& u = accounts[rng() % accounts.size()];
      auto uid = store.Issue(u, now);
      ASSERT_TRUE(uid);
      model[*uid] = {u.ID, ++order, now, true};
      issued.push_back(*uid);
      size_t held = 0;
      auto oldest = model.end();
      for (auto it = model.begin(); it != model.end(); ++it) {
        if (it->second.account != u.ID) continue;
        ++held;
        if (oldest == model.end() || it->second.order < oldest->second.order) oldest = it;
      }
      if (held > kMaxUidsPerAccount) model.erase(oldest);
    } else if (op < 7 && !issued.empty()) {
      const std::string& uid = issued[rng() % issued.size()];
      store.SocketEnded(uid, now);
      if (auto it = model.find(uid); it != model.end())
        it->second = {it->second.account, it->second.order, now, false};
    } else if (op < 9) {
      store.Sweep(now);
      std::erase_if(model,
                    [&](const auto& e) { return now - e.second.life_from > kUidLifeSeconds; });
    } else {
      const uint64_t gone = accounts[rng() % accounts.size()].ID;
      store.DropUnusable([&](const users::UserT& a) { return a.ID != gone; });
      std::erase_if(model,
                    [&](const auto& e) { return e.second.holds && e.second.account == gone; });
    }
    ASSERT_EQ(store.Size(), model.size()) << "step " << step;
    for (int probe = 0; probe < 4 && !issued.empty(); ++probe) {
      const std::string& uid = issued[rng() % issued.size()];
      auto it = model.find(uid);
      const bool opens = it != model.end() && it->second.holds;
      ASSERT_EQ(store.SocketAccount(uid).has_value(), opens) << "step " << step;
    }
  }
}

// Logins, sweeps and socket ends of several accounts at once on four threads: each account
// keeps at most its cap, and the store's own checks hold throughout.
TEST(UidStoreTest, ConcurrentCallsKeepTheCap) {
  UidStoreT store;
  std::atomic<int64_t> clock{1'000'000};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<std::string> mine;
      for (int i = 0; i < 3000; ++i) {
        const int64_t now = clock.fetch_add(rng() % 2);
        switch (rng() % 4) {
          case 0:
          case 1:
            if (auto uid = store.Issue(User("u", 1 + rng() % 3), now)) mine.push_back(*uid);
            break;
          case 2:
            if (!mine.empty()) store.SocketEnded(mine[rng() % mine.size()], now);
            break;
          default:
            store.Sweep(now);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(store.Size(), 3 * kMaxUidsPerAccount);
}

}  // namespace
}  // namespace korvald::web_client_api
