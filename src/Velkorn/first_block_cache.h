// FirstBlockCacheT: per series the Min, Max and position of its first block, so that retention
// can judge a series' oldest block without reading it. An entry is written by retention after it
// read the first block, renewed by recycling when the first block changes and removed with the
// series; retention trusts an entry only while its min equals the series index Min.
// Thread-safety: every operation, lookups included, runs under its lock. Holds nothing on disk.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "cust_error/error.h"
#include "intintmap/intintmap.h"

namespace korvald::velkorn {

struct FirstBlockInfoT {
  int64_t min = 0;
  int64_t max = 0;
  int64_t blockOffset = 0;
  bool operator==(const FirstBlockInfoT&) const = default;
};

class FirstBlockCacheT {
 public:
  FirstBlockCacheT();
  void Store(int64_t id, const FirstBlockInfoT& info);
  cust_error::Status Delete(int64_t id);
  std::optional<FirstBlockInfoT> Load(int64_t id) const;

 private:
  mutable std::mutex mx;
  intintmap::Map m;                                        // guarded by mx: id -> slot
  std::vector<std::optional<FirstBlockInfoT>> blockSlice;  // guarded by mx
  std::deque<int64_t> freeIndex;                           // guarded by mx
};

}  // namespace korvald::velkorn
