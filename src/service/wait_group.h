// WaitGroup: counts running work (an accept loop, connections, sockets); Wait returns once the
// count is back to 0.
//
// Thread-safety: every member is safe for any number of threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvald::service {

class WaitGroup {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;  // guarded by mu_
};

}  // namespace korvald::service
