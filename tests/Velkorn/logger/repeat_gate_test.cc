/*
 * Tests the repeat gate, which lets one line per key through in each window and reports how many
 * it held back. A random run is compared with a plain map model. Fixed cases then check the suffix
 * text, the one shared line used once keys exceed the bound, and that concurrent callers lose no
 * count.
 */
#include "Velkorn/logger/repeat_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace korvald::logger {
namespace {

using Clock = RepeatGateT::Clock;
using std::chrono::seconds;

// The plain model: per key, the time its window opened and what it holds, with no bound on keys;
// a count waits ten windows for its key's next line.
struct Model {
  std::map<std::string, std::pair<Clock::time_point, uint64_t>> keys;
  std::optional<uint64_t> Admit(const std::string& key, Clock::time_point now, seconds window) {
    auto it = keys.find(key);
    if (it == keys.end()) {
      keys[key] = {now, 0};
      return 0;
    }
    if (now - it->second.first < window) {
      ++it->second.second;
      return std::nullopt;
    }
    uint64_t held = now - it->second.first < 10 * window ? it->second.second : 0;
    it->second = {now, 0};
    return held;
  }
};

TEST(RepeatGate, AgreesWithThePlainModelWhileKeysFit) {
  const seconds window(60);
  // A bound of 64 keys with only 8 addresses means the gate never runs out of room, so it must
  // match the model exactly.
  RepeatGateT gate(window, 64);
  Model model;
  std::mt19937 rng(7);
  Clock::time_point now{};
  now += seconds(1000);
  for (int i = 0; i < 20000; ++i) {
    // Lines come in bursts and pauses.
    now += std::chrono::milliseconds(rng() % 4 == 0 ? rng() % 120000 : rng() % 500);
    const std::string key = "10.0.0." + std::to_string(rng() % 8);
    ASSERT_EQ(gate.Admit(key, now), model.Admit(key, now, window)) << "line " << i;
  }
}

TEST(RepeatGate, OneLineAWindowWithTheCountOfThoseHeldBack) {
  RepeatGateT gate(seconds(60));
  Clock::time_point t{};
  t += seconds(100);
  EXPECT_EQ(gate.Pass("a", "connect a", t), "connect a");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(gate.Pass("a", "connect a", t + seconds(i)), std::nullopt);
  EXPECT_EQ(gate.Pass("b", "connect b", t + seconds(6)), "connect b") << "keys are apart";
  EXPECT_EQ(gate.Pass("a", "connect a", t + seconds(60)),
            "connect a (5 more since the previous line)");
  // The window opened at 160 s has held nothing by 300 s, so the line passes without a suffix.
  EXPECT_EQ(gate.Pass("a", "connect a", t + seconds(200)), "connect a");
}

TEST(RepeatGate, ManySourcesShareOneOverflowLine) {
  RepeatGateT gate(seconds(60), 16);
  Clock::time_point t{};
  t += seconds(100);
  int out = 0;
  for (int i = 0; i < 10000; ++i) {
    if (gate.Admit("2001:db8::" + std::to_string(i), t + std::chrono::milliseconds(i))) ++out;
  }
  // 15 keys of their own, then one line for all the others in the window.
  EXPECT_EQ(out, 16);
  // 61 s later every window has ended, so a new key passes as fresh with nothing held.
  auto next = gate.Admit("2001:db8::ffff", t + seconds(61));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 0u) << "swept keys make room again";
}

TEST(RepeatGate, ThreadsLoseNoCount) {
  RepeatGateT gate(seconds(3600), 64);
  std::atomic<uint64_t> out{0};
  std::vector<std::thread> threads;
  const Clock::time_point t = Clock::now();
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 5000; ++i) {
        // All calls happen at one instant within a one-hour window, and each thread cycles through
        // the same four keys.
        if (gate.Admit("k" + std::to_string((n + i) % 4), t)) out.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(out.load(), 4u) << "one line per key in the window";
  uint64_t held = 0;
  for (int k = 0; k < 4; ++k)
    held += *gate.Admit("k" + std::to_string(k), t + std::chrono::hours(1));
  EXPECT_EQ(held + 4, 8u * 5000) << "every other line counted once";
}

}  // namespace
}  // namespace korvald::logger
