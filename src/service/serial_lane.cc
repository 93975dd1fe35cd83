#include "service/serial_lane.h"

#include <boost/asio/post.hpp>

#include "service/runtime.h"

namespace korvald::service {

void SerialLane::Post(std::function<void()> item) {
  {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(item));
    if (draining_) return;
    draining_ = true;
  }
  boost::asio::post(Rt().Pool(), [this] { Drain(); });
}

void SerialLane::Drain() {
  for (;;) {
    std::function<void()> item;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) {
        draining_ = false;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    item();
  }
}

}  // namespace korvald::service
