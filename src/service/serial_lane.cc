/*
 * Runs posted items on the pool one at a time, in the order they were posted. Post queues an item
 * and schedules Drain only when no drain is running; Drain runs items until the queue empties.
 */
#include "service/serial_lane.h"

#include <boost/asio/post.hpp>

namespace korvald::service {

void SerialLane::Post(std::function<void()> item) {
  {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(item));
    if (draining_) return;
    draining_ = true;
  }
  boost::asio::post(pool_, [this] { Drain(); });
}

void SerialLane::Drain() {
  for (size_t run = 0;; ++run) {
    std::function<void()> item;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) {
        // Cleared under the same lock that Post checks, so an item pushed after this starts a new
        // drain.
        draining_ = false;
        return;
      }
      if (run == kTurn) break;  // still draining: the turn goes on behind the pool's queue
      item = std::move(items_.front());
      items_.pop_front();
    }
    item();
  }
  boost::asio::post(pool_, [this] { Drain(); });
}

}  // namespace korvald::service
