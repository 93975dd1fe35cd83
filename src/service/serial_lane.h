// SerialLane: work for one resource (the writes of one base) run on the blocking pool one item at
// a time, in the order posted. A post to an idle lane starts a drain on a pool thread; the drain
// takes every item posted meanwhile before it ends, so a steady stream of items stays on one
// thread, keeps its data in that processor's caches and never contends with itself for a lock.
//
// Lifecycle: lanes live as long as the runtime (Runtime::WriteLane); items posted after the pool
// stopped are never run, as with RunBlocking.
// Thread-safety: Post is safe from any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace korvald::service {

class SerialLane {
 public:
  // Runs `item` after every item posted before it. `item` must not throw.
  void Post(std::function<void()> item);

 private:
  void Drain();

  std::mutex mu_;
  std::deque<std::function<void()>> items_;  // guarded by mu_
  bool draining_ = false;                    // guarded by mu_
};

}  // namespace korvald::service
