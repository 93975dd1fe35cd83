#include "Velkorn/logger/repeat_gate.h"

#include "Velkorn/Util/debug_check.h"

namespace korvald::logger {

RepeatGateT::RepeatGateT(Clock::duration window, size_t max_keys)
    : window_(window), max_keys_(max_keys < 2 ? 2 : max_keys) {}

void RepeatGateT::Sweep(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    const Clock::duration age = now - it->second.opened;
    // A count held back is kept a while for the key's next line, then given up.
    if (age >= (it->second.held == 0 ? window_ : kKeepHeld * window_)) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
  last_sweep_ = now;
}

std::optional<uint64_t> RepeatGateT::Admit(std::string_view key, Clock::time_point now) {
  std::lock_guard lk(mtx_);
  // A sweep once a window keeps the cost of a line constant on average; a full table is swept
  // again at most once a second.
  if (now - last_sweep_ >= window_ ||
      (keys_.size() >= max_keys_ && now - last_sweep_ >= std::chrono::seconds(1))) {
    Sweep(now);
  }
  auto it = keys_.find(std::string(key));
  if (it == keys_.end()) {
    // The last place is kept for the overflow key.
    const std::string_view k = keys_.size() + 1 < max_keys_ ? key : kOverflowKey;
    auto [pos, fresh] = keys_.try_emplace(std::string(k), Entry{now, 0});
    KORVALD_DCHECK(keys_.size() <= max_keys_, "a repeat gate remembers at most max_keys keys");
    if (fresh) return 0;
    it = pos;
  }
  if (now - it->second.opened < window_) {
    ++it->second.held;
    return std::nullopt;
  }
  const uint64_t held = now - it->second.opened < kKeepHeld * window_ ? it->second.held : 0;
  it->second = Entry{now, 0};
  return held;
}

std::string RepeatGateT::HeldSuffix(uint64_t held) {
  if (held == 0) return "";
  return " (" + std::to_string(held) + " more since the previous line)";
}

std::optional<std::string> RepeatGateT::Pass(std::string_view key, std::string_view line,
                                             Clock::time_point now) {
  auto held = Admit(key, now);
  if (!held) return std::nullopt;
  return std::string(line) + HeldSuffix(*held);
}

}  // namespace korvald::logger
