// DefaultConfig: the file modes of the document store. Constants only; thread-safe.
#pragma once

#include <sys/types.h>

namespace korvald::zelt::util {

struct DefaultConfig {
  static constexpr mode_t FileModeRO = 0444;  // read-only documents; not used by the store
  static constexpr mode_t FileMode = 0644;    // every document file (and temporary file)
  static constexpr mode_t DirMode = 0755;     // every collection folder the store creates
};

}  // namespace korvald::zelt::util
