// BaseLockT: the base write lock of one open base, and the lock of the maps a base looks its
// series up in (last-block map, index map, catalogue). Writers hold it whole; the holders that
// need a consistent picture while no writer changes it hold it shared: the whole-window range
// read and the aggregate read, the plain appends of the batch path, and the maps' lookups. So
// reads of one base, and its plain appends, run beside each other and wait only for writers.
//
// Shared holders do not share a counter: each thread counts itself in one of 16 slots of its own
// (a cache line each; threads beyond 16 share them), so that readers on several network threads
// do not pass one cache line between their processors on every lookup. A writer announces
// itself, then waits for its turn among the writers and until every slot is empty; a shared
// holder that finds a writer announced steps back and waits until no writer is. So waiting
// writers go first, and a stream of reads never starves them; the cost is a writer's look at
// every slot.
//
// Not recursive in either mode: a holder that takes it again deadlocks once a writer waits. A
// shared hold is let go on the thread that took it. Meets Lockable and SharedLockable
// (std::lock_guard, std::unique_lock, std::shared_lock).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Velkorn/Util/thread_slot.h"

namespace korvald::velkorn {

class BaseLockT {
 public:
  BaseLockT() = default;
  BaseLockT(const BaseLockT&) = delete;
  BaseLockT& operator=(const BaseLockT&) = delete;

  void lock() {
    // Announced before it queues behind other writers: shared holders stay out until every
    // waiting writer has had its turn.
    writer_.fetch_add(1, std::memory_order_seq_cst);
    writers_.lock();
    for (Slot& s : slots_) Drain(s);
  }
  bool try_lock() {
    if (!writers_.try_lock()) return false;
    writer_.fetch_add(1, std::memory_order_seq_cst);
    for (Slot& s : slots_) {
      if (s.readers.load(std::memory_order_seq_cst) != 0) {
        Release();
        return false;
      }
    }
    return true;
  }
  void unlock() { Release(); }

  void lock_shared() {
    Slot& s = Mine();
    for (;;) {
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) == 0) return;
      StepBack(s);
      for (uint32_t w; (w = writer_.load(std::memory_order_acquire)) != 0;) {
        writer_.wait(w, std::memory_order_acquire);
      }
    }
  }
  bool try_lock_shared() {
    Slot& s = Mine();
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return true;
    StepBack(s);
    return false;
  }
  void unlock_shared() { StepBack(Mine()); }

 private:
  static constexpr size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };

  Slot& Mine() { return slots_[util::ThreadSlot(kSlots)]; }
  // Leaves a slot; wakes a writer that waits for it to empty.
  void StepBack(Slot& s) {
    if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        writer_.load(std::memory_order_seq_cst) != 0) {
      s.readers.notify_all();
    }
  }
  // Waits until a slot is empty (a writer is announced, so no holder enters it meanwhile but to
  // step back at once). Shared holds are short: a little spinning first.
  static void Drain(Slot& s) {
    for (int spin = 0; spin < 256; ++spin) {
      if (s.readers.load(std::memory_order_seq_cst) == 0) return;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    for (uint32_t n; (n = s.readers.load(std::memory_order_seq_cst)) != 0;) {
      s.readers.wait(n, std::memory_order_seq_cst);
    }
  }
  void Release() {
    writers_.unlock();
    if (writer_.fetch_sub(1, std::memory_order_seq_cst) == 1) writer_.notify_all();
  }

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<uint32_t> writer_{0};  // writers waiting or holding
  std::mutex writers_;                           // one writer at a time
};

}  // namespace korvald::velkorn
