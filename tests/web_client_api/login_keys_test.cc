// The one-time keys of the web login: one answer a key, from its address, for its login, within
// its life; and the bounds on what the store keeps.
#include "web_client_api/login_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "users/login_key.h"

namespace korvald::web_client_api {
namespace {

using Clock = LoginKeysT::Clock;

TEST(LoginKeysTest, AKeyServesOneAnswerFromItsAddressForItsLogin) {
  LoginKeysT keys;
  const Clock::time_point t0{};
  auto a = keys.Issue("192.0.2.7", "alice", t0);
  auto b = keys.Issue("192.0.2.7", "alice", t0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), users::kLoginKeyHexDigits);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(keys.Live("192.0.2.7", "alice", t0), (std::vector<std::string>{*a, *b}));
  EXPECT_TRUE(keys.Live("192.0.2.8", "alice", t0).empty());
  EXPECT_TRUE(keys.Live("192.0.2.7", "bob", t0).empty());
  EXPECT_FALSE(keys.Spend("192.0.2.8", "alice", *a, t0));
  EXPECT_FALSE(keys.Spend("192.0.2.7", "bob", *a, t0));
  EXPECT_TRUE(keys.Spend("192.0.2.7", "alice", *a, t0));
  EXPECT_FALSE(keys.Spend("192.0.2.7", "alice", *a, t0));
  EXPECT_EQ(keys.Live("192.0.2.7", "alice", t0), (std::vector<std::string>{*b}));
  // Past its life a key is neither offered nor spendable.
  const auto late = t0 + users::kLoginKeyLife + std::chrono::seconds(1);
  EXPECT_TRUE(keys.Live("192.0.2.7", "alice", late).empty());
  EXPECT_FALSE(keys.Spend("192.0.2.7", "alice", *b, late));
}

TEST(LoginKeysTest, KeysPerAddressAndAddressesAreBounded) {
  LoginKeysT keys;
  const Clock::time_point t0{};
  std::vector<std::string> issued;
  for (size_t i = 0; i < LoginKeysT::kPerAddress + 3; ++i) {
    issued.push_back(*keys.Issue("192.0.2.7", "alice", t0));
  }
  // The newest keys are kept.
  EXPECT_EQ(keys.Live("192.0.2.7", "alice", t0),
            std::vector<std::string>(issued.end() - LoginKeysT::kPerAddress, issued.end()));
  keys.TEST_Clear();
  for (size_t i = 0; i < LoginKeysT::kMaxAddresses + 5; ++i) {
    ASSERT_TRUE(keys.Issue("a" + std::to_string(i), "x", t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(keys.TEST_Size(), LoginKeysT::kMaxAddresses);
  // The addresses asked first went first.
  EXPECT_TRUE(keys.Live("a0", "x", t0 + std::chrono::seconds(5)).empty());
  EXPECT_EQ(keys.Live("a" + std::to_string(LoginKeysT::kMaxAddresses + 4), "x",
                      t0 + std::chrono::seconds(5))
                .size(),
            1u);
}

// Answers racing on several threads for the same keys, while other addresses ask for new ones:
// against the plain model (a key spends once), every key is spent by exactly one thread.
TEST(LoginKeysTest, ConcurrentAnswersSpendEachKeyOnce) {
  LoginKeysT keys;
  const Clock::time_point t0{};
  struct Issued {
    std::string address, key;
  };
  std::vector<Issued> issued;
  for (int a = 0; a < 64; ++a) {
    const std::string address = "192.0.2." + std::to_string(a);
    for (size_t k = 0; k < LoginKeysT::kPerAddress; ++k) {
      issued.push_back({address, *keys.Issue(address, "alice", t0)});
    }
  }
  std::vector<std::atomic<int>> spent(issued.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < issued.size(); ++i) {
        // Walk the keys in different orders, so that threads meet on them.
        const size_t at = t % 2 ? i : issued.size() - 1 - i;
        if (keys.Spend(issued[at].address, "alice", issued[at].key, t0)) spent[at].fetch_add(1);
        (void)keys.Issue("198.51.100." + std::to_string(t), "bob", t0);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < issued.size(); ++i) EXPECT_EQ(spent[i].load(), 1) << i;
  // Only the keys the other addresses were given are left, at most kPerAddress each.
  EXPECT_EQ(keys.TEST_Size(), 8 * LoginKeysT::kPerAddress);
}

}  // namespace
}  // namespace korvald::web_client_api
