// An observer of the process-wide event system for the TCP command tests: it keeps every event
// other than the base status changes as its JSON text, in the order published.
//
// Thread-safety: events may arrive on any thread; every member takes the recorder's lock.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "event/event.h"
#include "event/event_system.h"

namespace korvald::tcp_clien_api::testing {

class EventRecorder : public event::ObserverI {
 public:
  void Notify(const std::shared_ptr<const event::EventT>& ev) override {
    if (ev->Type == event::BaseStatus) return;
    nlohmann::ordered_json j = *ev;
    std::lock_guard lk(mu_);
    seen_.push_back(j.dump());
  }
  // Everything kept so far; the recorder starts afresh.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }
  // Everything kept so far.
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace korvald::tcp_clien_api::testing
