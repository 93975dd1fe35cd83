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
// hold, shared or whole, is let go on the thread that took it (a shared hold let go elsewhere
// would empty another thread's slot). Meets Lockable and SharedLockable (std::lock_guard,
// std::unique_lock, std::shared_lock).
//
// Debug checks (Util/debug_check.h): a lock made with WaitCheck::kNotInNoWait is never waited
// for inside a no-wait scope (Util/no_wait.h); the lock knows the thread that holds it whole and
// each thread the locks it holds shared, so that a hold let go on another thread than the one that
// took it stops the process, and callers can check the rules that need a hold
// (HeldWholeHere, HeldHere). Without the checks these two answer true.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Velkorn/Util/debug_check.h"
#include "Velkorn/Util/no_wait.h"
#include "Velkorn/Util/thread_slot.h"

namespace korvald::velkorn {

class BaseLockT {
 public:
  // Whether the debug builds check that a waiting lock or lock_shared is never called inside a
  // no-wait scope (Util/no_wait.h): so for a lock that a holder keeps across disk work (the base
  // write lock, the catalogue's), not for the maps' lookups, which a no-wait reader takes as usual.
  enum class WaitCheck : uint8_t { kNone, kNotInNoWait };

  BaseLockT() = default;
  explicit BaseLockT(WaitCheck check) : check_(check) {}
  BaseLockT(const BaseLockT&) = delete;
  BaseLockT& operator=(const BaseLockT&) = delete;

  void lock() {
    CheckMayWait();
    // Announced before it queues behind other writers: shared holders stay out until every
    // waiting writer has had its turn.
    writer_.fetch_add(1, std::memory_order_seq_cst);
    writers_.lock();
    for (Slot& s : slots_) Drain(s);
    NoteWhole();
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
    NoteWhole();
    return true;
  }
  void unlock() {
#if KORVALD_DEBUG_CHECKS_ON
    KORVALD_DCHECK(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(),
                   "the base lock is let go whole on the thread that took it");
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    Release();
  }

  void lock_shared() {
    CheckMayWait();
    Slot& s = Mine();
    for (;;) {
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) == 0) {
        NoteShared();
        return;
      }
      StepBack(s);
      for (uint32_t w; (w = writer_.load(std::memory_order_acquire)) != 0;) {
        writer_.wait(w, std::memory_order_acquire);
      }
    }
  }
  bool try_lock_shared() {
    Slot& s = Mine();
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) {
      NoteShared();
      return true;
    }
    StepBack(s);
    return false;
  }
  void unlock_shared() {
#if KORVALD_DEBUG_CHECKS_ON
    SharedHolds& held = SharedHere();
    bool found = false;
    for (size_t i = held.n; i-- > 0;) {
      if (held.at[i] == this) {
        for (size_t k = i + 1; k < held.n; ++k) held.at[k - 1] = held.at[k];
        --held.n;
        found = true;
        break;
      }
    }
    KORVALD_DCHECK(found, "a shared hold of the base lock is let go on the thread that took it");
#endif
    StepBack(Mine());
  }

  // Whether the calling thread holds the lock whole; with the checks off, true.
  bool HeldWholeHere() const {
#if KORVALD_DEBUG_CHECKS_ON
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
    return true;
#endif
  }
  // Whether the calling thread holds the lock, shared or whole; with the checks off, true.
  bool HeldHere() const {
#if KORVALD_DEBUG_CHECKS_ON
    if (HeldWholeHere()) return true;
    const SharedHolds& held = SharedHere();
    for (size_t i = 0; i < held.n; ++i) {
      if (held.at[i] == this) return true;
    }
    return false;
#else
    return true;
#endif
  }

 private:
  static constexpr size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };

  Slot& Mine() { return slots_[util::ThreadSlot(kSlots)]; }
  void CheckMayWait() const {
    KORVALD_DCHECK(check_ == WaitCheck::kNone || !util::NoWait(),
                   "no holder of the base write lock or the catalogue's lock waits for it inside a "
                   "no-wait scope");
  }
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
  void NoteWhole() {
#if KORVALD_DEBUG_CHECKS_ON
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void NoteShared() {
#if KORVALD_DEBUG_CHECKS_ON
    SharedHolds& held = SharedHere();
    KORVALD_DCHECK(held.n < held.at.size(), "a thread holds at most 64 base locks shared at once");
    if (held.n < held.at.size()) held.at[held.n++] = this;
#endif
  }
#if KORVALD_DEBUG_CHECKS_ON
  // The locks the calling thread holds shared, once per hold. Trivially destructible, so that a
  // lock taken while the process ends (a static's destructor closing a base after the thread's
  // own thread-locals are gone) still finds it.
  struct SharedHolds {
    std::array<const BaseLockT*, 64> at{};
    size_t n = 0;
  };
  static SharedHolds& SharedHere() {
    thread_local SharedHolds held;
    return held;
  }
#endif
  void Release() {
    writers_.unlock();
    if (writer_.fetch_sub(1, std::memory_order_seq_cst) == 1) writer_.notify_all();
  }

  std::array<Slot, kSlots> slots_;
  const WaitCheck check_ = WaitCheck::kNone;
  alignas(64) std::atomic<uint32_t> writer_{0};  // writers waiting or holding
  std::mutex writers_;                           // one writer at a time
#if KORVALD_DEBUG_CHECKS_ON
  std::atomic<std::thread::id> owner_{};  // the thread that holds it whole
#endif
};

}  // namespace korvald::velkorn
