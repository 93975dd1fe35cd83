/*
 * Holds the process-wide connection counters and the heap baseline, with heap use read from
 * glibc's mallinfo2.
 */
#include "Velkorn/state_info/state_info.h"

#include <malloc.h>

namespace korvald::state_info {

std::atomic<int64_t> TcpConnections{0};
std::atomic<int64_t> WebApiConnections{0};

namespace {
std::atomic<uint64_t> g_baseline{0};
}

uint64_t HeapBytesInUse() {
  struct mallinfo2 mi = mallinfo2();
  // Bytes in allocated chunks (uordblks) plus bytes in mmapped blocks (hblkhd).
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

void TakeMemoryBaseline() { g_baseline = HeapBytesInUse(); }

uint64_t BaselineHeapBytes() { return g_baseline; }

}  // namespace korvald::state_info
