#include "Velkorn/Util/free_memory.h"

#include <malloc.h>

namespace korvald::util {

namespace {

constexpr int kThreshold = 1 << 20;

}  // namespace

void LimitHeapRetention() {
  // Setting either threshold stops the allocator from raising both after large frees.
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void GiveBackFreeMemory() { ::malloc_trim(0); }

}  // namespace korvald::util
