// No-wait: the one way the server says that the code a thread runs must not block it. A network
// thread tries a command's work inside a NoWaitScope (the TCP command layer opens it around a
// body its command table tries there, tcp_clien_api/serve_command.h); everything below reads the
// scope where it would wait and nothing is handed a flag for it. While a scope is on, the engine
// takes every lock that another thread may hold for long (the base write lock, a last block's
// lock, the block cache's lock, a cached block's lock, the catalogue's lock) only when it is free
// at once (LockOrTry, LockSharedOrTry), takes cached blocks as copies without a pin, reads and
// writes no file (nor asks the data file its size), and hands nothing to the retention worker;
// where it would do any of that it answers cust_error::Error::WouldWait() having changed nothing a
// later call could see (no cache entry, no block bounds), and the caller runs the same work again
// outside the scope, on a thread that may wait. Locks held only for a lookup in memory (the
// last-block map, the index map, a series index, the block bounds) are taken as usual.
//
// Debug checks (debug_check.h): the blocking forms of the locks in that list, the block layer's
// file access, the block cache's pinning calls and the retention hand-over check
// KORVALD_CHECK_MAY_WAIT, so that a path that would block inside a scope stops the test builds
// (NoWaitReadTest.WaitingInsideAScopeStops).
//
// Thread-safety: a scope is the calling thread's own; scopes nest (the inner one decides).
#pragma once

#include <mutex>
#include <shared_mutex>

#include "Velkorn/Util/debug_check.h"

namespace korvald::util {

namespace no_wait_detail {
inline thread_local bool tl_no_wait = false;
}  // namespace no_wait_detail

class NoWaitScope {
 public:
  explicit NoWaitScope(bool on = true) : saved_(no_wait_detail::tl_no_wait) {
    no_wait_detail::tl_no_wait = on;
  }
  ~NoWaitScope() { no_wait_detail::tl_no_wait = saved_; }
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  bool saved_;
};

// Whether the calling thread runs inside a NoWaitScope that is on.
inline bool NoWait() { return no_wait_detail::tl_no_wait; }

// The lock of `m`: waited for, or inside a no-wait scope taken only when free at once (the lock
// then does not own it).
template <typename M>
std::unique_lock<M> LockOrTry(M& m) {
  if (!NoWait()) return std::unique_lock<M>(m);
  return std::unique_lock<M>(m, std::try_to_lock);
}
// The same, shared.
template <typename M>
std::shared_lock<M> LockSharedOrTry(M& m) {
  if (!NoWait()) return std::shared_lock<M>(m);
  return std::shared_lock<M>(m, std::try_to_lock);
}

}  // namespace korvald::util

// Stops the test builds when the calling thread is inside a no-wait scope: `what` names the
// blocking step.
#define KORVALD_CHECK_MAY_WAIT(what) KORVALD_DCHECK(!::korvald::util::NoWait(), what)
