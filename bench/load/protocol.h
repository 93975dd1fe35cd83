// The command codes and fixed request values of korvald's TCP protocol that the load client
// uses, in one place for every phase.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvald::load {

inline constexpr uint8_t kBaseCreate = 1;
inline constexpr uint8_t kBaseOpen = 2;
inline constexpr uint8_t kBaseClose = 7;
inline constexpr uint8_t kSeriesCreate = 8;
inline constexpr uint8_t kDataGetBoundary = 21;
inline constexpr uint8_t kGetRangeFromCP = 24;
inline constexpr uint8_t kGetRangeDirection = 25;
inline constexpr uint8_t kDataAddRow = 26;
inline constexpr uint8_t kDataMathFunc = 31;
inline constexpr uint8_t kDataAddRows = 32;
inline constexpr uint8_t kDataGetLastValue = 33;

// Every connection holds the benchmark's base under this id.
inline constexpr int64_t kBaseId = 1;
inline constexpr int64_t kTypeLreal = 10;
inline constexpr uint8_t kLoopingByTime = 2;  // looping type: drop blocks older than the life time
inline constexpr uint8_t kToMax = 1;          // range read direction: ascending time
inline constexpr int64_t kMaxA = 2;           // aggregate mask: the maximum alone
// One row of an add-rows packet: series, value class, time, 8 value bytes, quality.
inline constexpr size_t kRowRecordSize = 8 + 1 + 8 + 8 + 4;
// A single-row add of an 8-byte value: code, length, base id, series, class, time, value,
// quality.
inline constexpr size_t kAddRowRequestSize = 1 + 4 + 8 + 8 + 1 + 8 + 8 + 4;
// One row of a reply: time, 8 value bytes, quality.
inline constexpr size_t kRowReplySize = 8 + 8 + 4;

}  // namespace korvald::load
