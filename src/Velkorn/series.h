// SeriesT, one series record of a base's catalogue, with its JSON form, and LoopingT, a retention
// setting. The ".srd" record layout is series_record.h.
//
// JSON form (keys in this order): {"name","type","id","comment","view_time_mod",
// "looping":{"type","lt"},"class"}; "id" is the id as a decimal JSON text, "<", ">" and "&" are
// escaped as \u003c, \u003e, \u0026.
// Thread-safety: plain value types.
#pragma once

#include <cstdint>
#include <string>

#include "Velkorn/Config/looping.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

// Retention types, the configuration's (persisted: never renumber).
inline constexpr uint8_t LoopingInherit = config::LoopInherit;
inline constexpr uint8_t LoopingOff = config::LoopNone;
inline constexpr uint8_t LoopingByTime = config::LoopDuration;
using LoopingT = config::LoopingT;

struct SeriesT {
  int64_t offset = 0;  // position of the record in ".srd"; not in JSON
  std::string Name;
  int64_t Type = 0;
  int64_t Id = 0;
  std::string Comment;
  int64_t ViewTimeMod = 0;
  LoopingT Looping;
  uint8_t Class = 0;
  bool deleted = false;  // not in JSON

  std::string MarshalJSON() const;
  // Reads the JSON form into this record; offset and deleted are kept, LifeTime becomes 0.
  cust_error::Status UnmarshalJSON(const std::string& text);
};

}  // namespace korvald::velkorn
