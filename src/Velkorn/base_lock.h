// BaseLockT: the base write lock of one open base. Writers (appends, inserts, deletes, retention
// steps, placements, close) hold it exclusively; the two reads that need a consistent picture of
// a series while no writer changes it (the whole-window range read and the aggregate read) hold it
// shared, so that reads of one base run beside each other and wait only for writers.
//
// A waiting writer goes first: new shared holders queue behind it, so a stream of reads never
// starves appends. Not recursive in either mode: a holder that takes it again deadlocks once a
// writer waits. Meets Lockable and SharedLockable (std::lock_guard, std::unique_lock,
// std::shared_lock).
#pragma once

#include <pthread.h>

namespace korvald::velkorn {

class BaseLockT {
 public:
  BaseLockT() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~BaseLockT() { pthread_rwlock_destroy(&rw_); }
  BaseLockT(const BaseLockT&) = delete;
  BaseLockT& operator=(const BaseLockT&) = delete;

  void lock() { pthread_rwlock_wrlock(&rw_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

}  // namespace korvald::velkorn
