// LoopingT: a retention setting, held by the configuration (the last level), by each base and by
// each series. Its JSON form is {"type": <0..255>, "lt": "<duration text>"}; the parsed life time
// is never written.
//
// The looping types are defined here once for the configuration and the engine's retention.
// Persisted in base and series records: never renumber.
//   LoopInherit  0  take the next level's setting
//   LoopNone     1  keep everything
//   LoopDuration 2  drop blocks older than the life time
// The configuration's setters also accept 3 (kLoopTypeMax), which acts like LoopNone; bases and
// series take only the three types (up to kRecordLoopTypeMax).
//
// Thread-safety: a value type; the owner of a shared record guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korvald::config {

inline constexpr uint8_t LoopInherit = 0;
inline constexpr uint8_t LoopNone = 1;
inline constexpr uint8_t LoopDuration = 2;
inline constexpr uint8_t kLoopTypeMax = 3;
inline constexpr uint8_t kRecordLoopTypeMax = LoopDuration;

struct LoopingT {
  uint8_t Type = LoopInherit;            // "type"
  std::string Lt;                        // "lt": life time, a duration text ("30d")
  std::chrono::nanoseconds LifeTime{0};  // Lt parsed; 0 when Lt is empty or does not parse

  bool operator==(const LoopingT&) const = default;
};

}  // namespace korvald::config
