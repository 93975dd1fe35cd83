// The server state summary: memory figures and connection counts that the web API reports.
//
// The two connection counters are changed and read atomically by the TCP and web APIs. The
// memory baseline is taken once by the entry point, before anything else runs, so that the
// summary can report heap growth since start-up.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvald::state_info {

// Process-wide connection counters (live TCP connections, live websocket sessions).
extern std::atomic<int64_t> TcpConnections;
extern std::atomic<int64_t> WebApiConnections;

// Reads the process's heap figures as the baseline of later reports.
void TakeMemoryBaseline();
// Heap bytes in use at the baseline.
uint64_t BaselineHeapBytes();
// Heap bytes in use now.
uint64_t HeapBytesInUse();

}  // namespace korvald::state_info
