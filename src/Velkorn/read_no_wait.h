// Reads that must not wait: a read asked with ReadCancel::no_wait (read_types.h) runs inside a
// NoWaitScope on its thread. While the scope lives, the block layer's read paths take every lock
// that another thread may hold for long (the base write lock, a last block's lock, the block
// cache's lock, a cached block's lock, the catalogue's lock) with a try form, and read no file:
// where they would wait or read, they fail with Error::WouldWait() before they change anything a
// later read could see (nothing enters the block cache, nothing is checked or put). Locks held only
// for a lookup in memory (the last-block map, the series-index map, a series index, the block
// bounds) are taken as usual.
// Thread-safety: the scope is this thread's own; scopes nest (the inner one decides).
#pragma once

#include <mutex>
#include <shared_mutex>

#include "cust_error/error.h"

namespace korvald::velkorn {

namespace read_detail {
inline thread_local bool tl_no_wait = false;
}  // namespace read_detail

class NoWaitScope {
 public:
  explicit NoWaitScope(bool on) : saved_(read_detail::tl_no_wait) { read_detail::tl_no_wait = on; }
  ~NoWaitScope() { read_detail::tl_no_wait = saved_; }
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  bool saved_;
};

// Whether this thread reads inside a NoWaitScope that is on.
inline bool NoWait() { return read_detail::tl_no_wait; }

// The lock of `m` for a read: inside a no-wait scope taken only when free at once (the lock then
// does not own it), else waited for.
template <typename M>
std::unique_lock<M> ReadLock(M& m) {
  if (!NoWait()) return std::unique_lock<M>(m);
  return std::unique_lock<M>(m, std::try_to_lock);
}
// The same, shared.
template <typename M>
std::shared_lock<M> ReadLockShared(M& m) {
  if (!NoWait()) return std::shared_lock<M>(m);
  return std::shared_lock<M>(m, std::try_to_lock);
}

// The answer of a no-wait read that would have to wait or read the disk.
inline cust_error::Error WouldWait() { return cust_error::Error::WouldWait(); }

}  // namespace korvald::velkorn
