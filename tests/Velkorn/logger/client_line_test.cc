// The per-client lines against a plain model: one window per client, a client being an address
// until it logs in and an account at an address after, so that no client holds back another's
// line (a stranger's flood, another account of the same address, the same account elsewhere).
#include "Velkorn/logger/client_line.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace korvald::logger {
namespace {

using Clock = ClientLineT::Clock;
using std::chrono::seconds;

TEST(ClientLine, OneWindowPerAccountAndAddress) {
  const seconds window(60);
  const ClientLineT line(Level::kInfo, window);
  // The model: per (account, address), the time its window opened and the lines held in it.
  std::map<std::pair<std::optional<uint64_t>, std::string>, std::pair<Clock::time_point, uint64_t>>
      model;
  const std::string addresses[] = {"192.0.2.7", "2001:db8::1"};
  const std::optional<uint64_t> accounts[] = {std::nullopt, 1, 2};
  std::mt19937 rng(5);
  Clock::time_point now{};
  now += seconds(1000);
  for (int i = 0; i < 20000; ++i) {
    now += std::chrono::milliseconds(rng() % 8 == 0 ? rng() % 90000 : rng() % 300);
    const ClientT who{addresses[rng() % 2], accounts[rng() % 3]};
    std::optional<std::string> want;
    auto [it, fresh] = model.try_emplace({who.account, std::string(who.address)}, now, 0);
    if (fresh) {
      want = "bad request";
    } else if (now - it->second.first < window) {
      ++it->second.second;
    } else {
      want = "bad request" + RepeatGateT::HeldSuffix(it->second.second);
      it->second = {now, 0};
    }
    ASSERT_EQ(line.Pass(who, "bad request", now), want) << "line " << i << " key " << who.Key();
  }
  EXPECT_EQ((ClientT{"192.0.2.7", 7}).Key(), "7@192.0.2.7");
  EXPECT_EQ((ClientT{"192.0.2.7", std::nullopt}).Key(), "192.0.2.7");
}

}  // namespace
}  // namespace korvald::logger
