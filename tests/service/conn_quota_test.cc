// The connection quota against a plain model of its two caps, under threads that take and give
// back at once, and the shares of the descriptor limit it is given.
#include "service/conn_quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "service/descriptor_limits.h"

namespace korvald::service {
namespace {

using Refusal = ConnQuotaT::Refusal;

TEST(ConnQuota, AgreesWithThePlainModel) {
  const size_t total = 12, per_key = 4;
  auto quota = ConnQuotaT::Make(total, per_key);
  std::map<std::string, std::vector<ConnQuotaT::Slot>> held;  // what the model holds per key
  size_t model_total = 0;
  std::mt19937 rng(11);
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "10.0.0." + std::to_string(rng() % 6);
    auto& slots = held[key];
    if (rng() % 3 != 0) {
      const Refusal want = slots.size() >= per_key ? Refusal::kKeyFull
                           : model_total >= total  ? Refusal::kTotalFull
                                                   : Refusal::kNone;
      Refusal why = Refusal::kNone;
      ConnQuotaT::Slot s = quota->TryTake(key, &why);
      ASSERT_EQ(why, want) << "step " << step;
      ASSERT_EQ(static_cast<bool>(s), want == Refusal::kNone);
      if (s) {
        slots.push_back(std::move(s));
        ++model_total;
      }
    } else if (!slots.empty()) {
      // Given back in any order, by release or by destruction.
      const size_t at = rng() % slots.size();
      if (rng() % 2) slots[at].Release();
      slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(at));
      --model_total;
    }
    ASSERT_EQ(quota->Held(), model_total);
    ASSERT_EQ(quota->Held(key), slots.size());
  }
  held.clear();
  EXPECT_EQ(quota->Held(), 0u);
}

// Places taken many at once (bytes), given back whole or in part, against the same model.
TEST(ConnQuota, ManyUnitsAndShrinksAgreeWithThePlainModel) {
  const size_t total = 40, per_key = 16;
  auto quota = ConnQuotaT::Make(total, per_key);
  std::map<std::string, std::vector<ConnQuotaT::Slot>> held;
  std::map<std::string, size_t> model;  // units held per key
  size_t model_total = 0;
  std::mt19937 rng(12);
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "acct" + std::to_string(rng() % 4);
    auto& slots = held[key];
    const unsigned op = rng() % 4;
    if (op < 2) {
      const size_t units = 1 + rng() % 9;
      const Refusal want = model[key] + units > per_key  ? Refusal::kKeyFull
                           : model_total + units > total ? Refusal::kTotalFull
                                                         : Refusal::kNone;
      Refusal why = Refusal::kNone;
      ConnQuotaT::Slot s = quota->TryTake(key, &why, units);
      ASSERT_EQ(why, want) << "step " << step;
      ASSERT_EQ(s.Units(), want == Refusal::kNone ? units : 0u);
      if (s) {
        slots.push_back(std::move(s));
        model[key] += units;
        model_total += units;
      }
    } else if (op == 2 && !slots.empty()) {
      ConnQuotaT::Slot& s = slots[rng() % slots.size()];
      const size_t to = rng() % (s.Units() + 2);  // at times more than it holds: no change
      const size_t given = to < s.Units() ? s.Units() - to : 0;
      s.Shrink(to);
      model[key] -= given;
      model_total -= given;
    } else if (!slots.empty()) {
      const size_t at = rng() % slots.size();
      model[key] -= slots[at].Units();
      model_total -= slots[at].Units();
      slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_EQ(quota->Held(), model_total) << "step " << step;
    ASSERT_EQ(quota->Held(key), model[key]) << "step " << step;
  }
  held.clear();
  EXPECT_EQ(quota->Held(), 0u);
}

TEST(ConnQuota, ThreadsNeverPassTheCapsAndGiveEverythingBack) {
  const size_t total = 16, per_key = 5;
  auto quota = ConnQuotaT::Make(total, per_key);
  std::atomic<size_t> in_use{0};
  std::atomic<size_t> per_key_use[4] = {};
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 20000; ++i) {
        const size_t k = rng() % 4;
        ConnQuotaT::Slot s = quota->TryTake("k" + std::to_string(k));
        if (!s) continue;
        if (in_use.fetch_add(1) + 1 > total) passed = true;
        if (per_key_use[k].fetch_add(1) + 1 > per_key) passed = true;
        per_key_use[k].fetch_sub(1);
        in_use.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(quota->Held(), 0u);
}

TEST(DescriptorLimits, SharesLeaveTheReserveAndRoomForEachOther) {
  for (size_t limit : {64u, 128u, 256u, 1024u, 4096u, 65536u, 1u << 20, 1u << 30}) {
    const auto d = DescriptorLimitsT::For(limit);
    SCOPED_TRACE(limit);
    EXPECT_EQ(d.accept_below + d.reserve, d.limit);
    EXPECT_GE(d.reserve, DescriptorLimitsT::kReserveFixed);
    // A crowd of strangers on either port leaves room for the other port and for logged-in
    // clients; one address or account holds a part of its kind only.
    EXPECT_LT(d.tcp_strangers, d.accept_below);
    EXPECT_LT(d.tcp_strangers_per_address, d.tcp_strangers);
    EXPECT_LT(d.websockets, d.web_connections);
    EXPECT_LT(d.websockets_per_account, d.websockets);
    EXPECT_LT(d.web_per_address, d.web_connections);
    if (limit >= 256) {
      EXPECT_LT(d.tcp_strangers + d.web_connections, d.accept_below);
    }
    EXPECT_TRUE(d.CrossesReserve(static_cast<int>(d.accept_below)));
    EXPECT_FALSE(d.CrossesReserve(static_cast<int>(d.accept_below) - 1));
  }
}

}  // namespace
}  // namespace korvald::service
