// SerialLane: work for one resource (the writes of one base) run on a pool one item at a time, in
// the order posted. A post to an idle lane starts a drain on a pool thread; the drain takes the
// items posted meanwhile, so a steady stream of items stays on one thread, keeps its data in that
// processor's caches and never contends with itself for a lock. After kTurn items in a row the
// drain goes to the back of the pool's queue, so that busy lanes never keep the pool's other work
// waiting.
//
// Lifecycle: lanes live as long as the runtime (Runtime::WriteLane); items posted after the pool
// stopped are never run, as with RunBlocking.
// Thread-safety: Post is safe from any thread.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace korvald::service {

class SerialLane {
 public:
  static constexpr size_t kTurn = 64;

  explicit SerialLane(boost::asio::thread_pool& pool) : pool_(pool) {}
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  // Runs `item` after every item posted before it. `item` must not throw.
  void Post(std::function<void()> item);

 private:
  void Drain();

  boost::asio::thread_pool& pool_;
  std::mutex mu_;
  std::deque<std::function<void()>> items_;  // guarded by mu_
  bool draining_ = false;                    // guarded by mu_
};

}  // namespace korvald::service
