// How freed heap memory goes back to the system.
//
// The allocator keeps what a thread frees in that thread's arena for later allocations. Memory
// freed in bulk, such as a closed base's last blocks, index and catalogue (some 5 KB a series),
// would therefore stay resident, once for every blocking-pool thread that ever opened a base:
// with its default settings the allocator raises its trim threshold after large frees and hands
// back only the free top of the main heap, never the free space inside a heap (eight pool
// threads, a 20 000-series base: about 800 MB resident after a few open and close cycles, or HTTP
// queries on the closed base).
//
// LimitHeapRetention, once at start-up: fixed thresholds (allocations of 1 MiB and more are
// mapped on their own, and a heap's free top beyond 1 MiB goes back at once), so that the
// allocator never grows them. GiveBackFreeMemory, after a large release: hands back the free
// pages inside every arena. It walks each arena's free lists under that arena's lock: never on a
// hot path.
//
// Thread-safety: any thread.
#pragma once

namespace korvald::util {

void LimitHeapRetention();
void GiveBackFreeMemory();

}  // namespace korvald::util
