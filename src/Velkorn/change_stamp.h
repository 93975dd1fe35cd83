// Change stamps: process-wide unique numbers that the maps of an open base (last-block map, series
// index map, series catalogue) take on every change of which objects they hold. A writer that
// keeps pointers into a map between calls compares the map's stamp with the one it saw: equal
// stamps mean the map still holds the same objects. Stamps are never reused, so a map made anew
// (a reopened or repaired base) never shows a stamp of its predecessor. Holds nothing on disk.
// Thread-safety: NextChangeStamp may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvald::velkorn {

inline uint64_t NextChangeStamp() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace korvald::velkorn
