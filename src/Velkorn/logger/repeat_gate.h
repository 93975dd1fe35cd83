// Keeps a log line that a client can make the server repeat (one per connection, per failed
// login, ...) to one line a minute per source, so that no client can fill the disk of the bases
// with the log.
//
// A gate is made for one kind of line; the caller names the line's source (a client address, an
// account) as its key. The first line of a key goes out at once and opens a window of `window`;
// the lines of that key inside the window are only counted; the first one after it goes out,
// carrying the count of those held back, and opens the next window. Keys whose window has passed
// with nothing held are forgotten; a count held back when the lines of a key stop is reported
// with the key's next line within ten windows, and forgotten after that. At most `max_keys` keys
// (2 or more) are remembered: past that, the lines of keys not yet known share one overflow key,
// so that many sources (an attacker's many addresses) still give at most one line a window
// between them.
//
// Thread-safety: every member may be called from any thread; one internal lock, a leaf.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvald::logger {

class RepeatGateT {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatGateT(Clock::duration window = std::chrono::minutes(1), size_t max_keys = 4096);

  // Whether a line of `key` is to be logged now: when it is, the number of lines of that key held
  // back since the previous one went out; nullopt when this one is held back.
  std::optional<uint64_t> Admit(std::string_view key, Clock::time_point now = Clock::now());

  // The text to add to a line let through after `held` lines were held back: empty for 0, else
  // " (N more since the previous line)".
  static std::string HeldSuffix(uint64_t held);

  // Admits a line of `key` and, when it goes out, returns it with its held suffix.
  std::optional<std::string> Pass(std::string_view key, std::string_view line,
                                  Clock::time_point now = Clock::now());

  // The key that stands for every source past `max_keys`.
  static constexpr std::string_view kOverflowKey = "(other sources)";

 private:
  struct Entry {
    Clock::time_point opened;  // when the key's current window began
    uint64_t held = 0;         // lines held back in it
  };

  static constexpr int kKeepHeld = 10;  // windows a held count waits for its key's next line

  void Sweep(Clock::time_point now);

  // Immutable after construction.
  const Clock::duration window_;
  const size_t max_keys_;

  // Guarded by mtx_.
  std::mutex mtx_;
  std::unordered_map<std::string, Entry> keys_;
  Clock::time_point last_sweep_{};
};

}  // namespace korvald::logger
