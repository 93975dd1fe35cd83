// The connection quota against a plain model of its two caps, under threads that take and give
// back at once, and the shares of the descriptor limit it is given.
#include "service/conn_quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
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

// Places marked evictable are given up for newcomers at a cap, the longest marked first (of the
// key at its cap, of any key at the total's), each once; places that left their keys count in the
// total only. The model keeps every place's state and picks the victim itself.
TEST(ConnQuota, EvictsTheLongestMarkedPlaceLikeThePlainModel) {
  const size_t total = 10, per_key = 4;
  auto quota = ConnQuotaT::Make(total, per_key);
  struct Place {
    std::string key;
    bool keyed = true;
    uint64_t mark = 0;  // 0: busy
    bool evicted = false;
    ConnQuotaT::Slot slot;
  };
  std::vector<std::unique_ptr<Place>> places;
  uint64_t next_mark = 0;
  int evicted_now = -1;  // set by a hook: the index of its place
  std::mt19937 rng(3);
  auto held_by = [&](const std::string& key) {
    size_t n = 0;
    for (auto& p : places) n += p->keyed && p->key == key;
    return n;
  };
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 4 || places.empty()) {
      const std::string key = "10.0.0." + std::to_string(rng() % 4);
      // The model's choice: at the key's cap its longest marked place, at the total's any key's.
      Place* victim = nullptr;
      Refusal want = Refusal::kNone;
      auto oldest = [&](bool same_key) {
        Place* best = nullptr;
        for (auto& p : places) {
          if (p->mark && (!same_key || p->key == key) && (!best || p->mark < best->mark))
            best = p.get();
        }
        return best;
      };
      if (held_by(key) >= per_key) {
        victim = oldest(true);
        if (!victim) want = Refusal::kKeyFull;
      } else if (places.size() >= total) {
        victim = oldest(false);
        if (!victim) want = Refusal::kTotalFull;
      }
      evicted_now = -1;
      Refusal why = Refusal::kNone;
      ConnQuotaT::Slot s = quota->TryTake(key, &why);
      ASSERT_EQ(why, want) << "step " << step;
      if (victim) {
        ASSERT_GE(evicted_now, 0) << "step " << step;
        ASSERT_EQ(places[static_cast<size_t>(evicted_now)].get(), victim) << "step " << step;
        victim->mark = 0;
        victim->evicted = true;
      } else {
        ASSERT_EQ(evicted_now, -1) << "step " << step;
      }
      if (s) {
        places.push_back(std::make_unique<Place>());
        places.back()->key = key;
        places.back()->slot = std::move(s);
      }
    } else {
      const size_t at = rng() % places.size();
      Place& p = *places[at];
      if (op < 6) {
        // Given back: an evicted place ends soon after its hook ran.
        places.erase(places.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (op < 8) {
        if (p.keyed && !p.evicted) {
          p.mark = ++next_mark;
          p.slot.Evictable([&evicted_now, &places, raw = &p] {
            for (size_t i = 0; i < places.size(); ++i) {
              if (places[i].get() == raw) evicted_now = static_cast<int>(i);
            }
          });
        }
      } else if (op < 9) {
        p.mark = 0;
        p.slot.Busy();
      } else {
        p.mark = 0;
        p.slot.Busy();
        p.slot.LeaveKey();
        p.keyed = false;
      }
    }
    ASSERT_EQ(quota->Held(), places.size()) << "step " << step;
  }
  places.clear();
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
