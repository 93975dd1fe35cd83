// Prefetches of cache lines the engine is about to touch: an append a few rows ahead
// (batch_append.cc), a read a few requests ahead (Velkorn::PrefetchSeries). The compiler keeps
// them (it drops __builtin_prefetch whose address comes from loads it may remove); a prefetch is
// never a read, so a stale address is harmless.
#pragma once

namespace korvald::velkorn {

inline void PrefetchLine(const void* p) {
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
}
// The same for a line that is about to be written: it comes in owned, so that the stores of an
// append do not wait for it under the locks.
inline void PrefetchLineForWrite(const void* p) {
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
}

}  // namespace korvald::velkorn
