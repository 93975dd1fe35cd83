/*
 * Keeps a mutex-guarded map from integer keys to shared observers and fans events out to them.
 * Attach and Detach also keep atomic counts of the observers that want each kind, plus a total
 * slot, so Listening can often answer without the lock. Publish and Send copy their targets'
 * shared pointers under the lock and call Notify only after releasing it, so a slow or detaching
 * observer holds no lock of the bus. Event() hands out one bus for the whole process.
 */
#include "event/event_system.h"

#include <utility>
#include <vector>

#include "Velkorn/Util/debug_check.h"

namespace korvald::event {

int64_t EventSystemT::Attach(std::shared_ptr<ObserverI> observer) {
  if (!observer) return kNoKey;
  std::lock_guard<std::mutex> lock(mtx_);
  // After the counter has wrapped, a key may still be held: take the next free one.
  while (observers_.count(count_) != 0) count_ = count_ >= kMaxKey ? 0 : count_ + 1;
  const int64_t key = count_;
  CountWants(*observer, 1);
  observers_.emplace(key, std::move(observer));
  CheckCounts();
  // Handing out kMaxKey (2147483646) sets count_ back to 0, never to a negative value, so kNoKey
  // is never produced.
  count_ = count_ >= kMaxKey ? 0 : count_ + 1;
  return key;
}

void EventSystemT::Detach(int64_t key) {
  std::shared_ptr<ObserverI> gone;  // released after the lock, in case it is the last owner
  std::lock_guard<std::mutex> lock(mtx_);
  auto it = observers_.find(key);
  if (it == observers_.end()) return;
  gone = std::move(it->second);
  observers_.erase(it);
  CountWants(*gone, -1);
  CheckCounts();
}

void EventSystemT::CheckCounts() const {
  KORVALD_DCHECK(wanting_[kKinds].load(std::memory_order_relaxed) == observers_.size(),
                 "the bus counts every observer it holds once");
}

void EventSystemT::CountWants(const ObserverI& observer, int delta) {
  for (int64_t kind = 0; kind < kKinds; ++kind) {
    if (observer.Wants(kind)) {
      // A delta of -1 cast to size_t is the largest size_t, and the unsigned wrap-around of
      // fetch_add turns it into a decrement.
      wanting_[kind].fetch_add(static_cast<size_t>(delta), std::memory_order_release);
    }
  }
  // The slot after the last kind counts every observer; Listening also uses it for kinds outside
  // 0..kKinds-1.
  wanting_[kKinds].fetch_add(static_cast<size_t>(delta), std::memory_order_release);
}

bool EventSystemT::Listening(int64_t kind, int64_t key) const {
  const bool known = kind >= 0 && kind < kKinds;
  // An out-of-range kind such as -5 reads the total slot, because it has no count of its own.
  const size_t n = wanting_[known ? kind : kKinds].load(std::memory_order_acquire);
  if (n == 0) return false;
  // Two or more wanting observers mean at least one is not the publisher's own, and a negative key
  // matches no observer.
  if (known && (key < 0 || n > 1)) return true;
  // One observer wants it and may be the publisher's own, or a kind without a count: ask them.
  std::lock_guard<std::mutex> lock(mtx_);
  for (const auto& [k, obs] : observers_) {
    if (k != key && obs->Wants(kind)) return true;
  }
  return false;
}

void EventSystemT::Publish(EventT ev, int64_t key) {
  std::vector<std::shared_ptr<ObserverI>> targets;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    targets.reserve(observers_.size());
    for (const auto& [k, obs] : observers_) {
      if (k != key) targets.push_back(obs);
    }
  }
  if (targets.empty()) return;
  // One shared copy of the event is made for all targets; with no targets nothing is allocated.
  auto shared = std::make_shared<const EventT>(std::move(ev));
  for (const auto& obs : targets) obs->Notify(shared);
}

void EventSystemT::Send(EventT ev, int64_t key) {
  std::shared_ptr<ObserverI> target;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = observers_.find(key);
    if (it == observers_.end()) return;
    target = it->second;
  }
  // A key with no observer drops the event without making a shared copy.
  target->Notify(std::make_shared<const EventT>(std::move(ev)));
}

size_t EventSystemT::ObserverCount() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return observers_.size();
}

void EventSystemT::TEST_SetNextKey(int64_t key) {
  std::lock_guard<std::mutex> lock(mtx_);
  // The next Attach still passes over keys already held, starting from this one.
  count_ = key;
}

EventSystemT& Event() {
  static EventSystemT* bus = new EventSystemT();  // never destroyed: publishers may outlive statics
  return *bus;
}

}  // namespace korvald::event
