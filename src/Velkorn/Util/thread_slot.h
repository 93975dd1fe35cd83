// ThreadSlot: the slot of the calling thread among `slots`, for structures split into stripes
// that each thread keeps to (a lock's reader slots, the arena's lanes, the buffer pool's shards).
// Threads are numbered in the order they first ask, once for their life, so that the first
// `slots` threads each have a slot of their own.
//
// Thread-safety: any thread, any time.
#pragma once

#include <atomic>
#include <cstddef>

namespace korvald::util {

inline size_t ThreadSlot(size_t slots) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % slots;
}

}  // namespace korvald::util
