// EventSystemT: the process-wide event bus (Event()) through which catalogue changes, base status
// changes, task, backup, restore and repair progress reach the websocket sessions.
//
// Observers are registered under keys 0 .. 2147483646 handed out in turn (after the last the
// counter starts at 0 again, skipping keys still in use). Publish(ev, key) delivers to every
// observer whose key differs from `key` (publishers without a socket of their own pass -1);
// Send(ev, key) delivers to the one observer under `key`, if any.
//
// Listening(kind, key) tells a publisher whether Publish(ev, key) of an event of `kind` would reach
// an observer that wants it (ObserverI::Wants), so that it builds an event only when someone would
// use it. It answers for the moment of the call: an observer attached after it misses the event,
// as one attached after Publish does.
//
// Delivery: the bus copies the observers it will call under its lock and calls Notify after
// releasing it, on the publisher's thread, one after the other, in no particular order. An
// observer may therefore be called after Detach has returned, and by several publishers at once;
// the bus holds it by shared ownership, so such a late call finds a live object.
//
// Thread-safety: every member of EventSystemT is safe for any number of threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "event/event.h"

namespace korvald::event {

// One subscriber (a websocket session).
//
// Contract of Notify: it must not block and must not call back into the bus. It only hands the
// event to its own bounded outgoing queue and returns; the session's writer does the write. When
// that queue is full the session closes its socket; once the socket is closed Notify does
// nothing. Notify may run on several threads at once and after the observer was detached.
//
// Wants(kind): whether the observer does anything with events of `kind` (default: every kind). It
// must answer the same for the observer's whole life: the bus asks it at Attach and Detach, and
// Listening relies on it. Events it does not want may still be delivered; it drops them.
class ObserverI {
 public:
  virtual ~ObserverI() = default;
  virtual void Notify(const std::shared_ptr<const EventT>& ev) = 0;
  virtual bool Wants(int64_t kind) const {
    (void)kind;
    return true;
  }
};

class EventSystemT {
 public:
  // The largest key; the one after it is 0.
  static constexpr int64_t kMaxKey = 2147483646;
  // The key of publishers and connections without a socket: never an observer's key.
  static constexpr int64_t kNoKey = -1;

  // Registers the observer and returns its key (kNoKey, registering nothing, for a null one).
  int64_t Attach(std::shared_ptr<ObserverI> observer);
  // Removes the observer under `key`, if any.
  void Detach(int64_t key);
  // Delivers `ev` to every observer whose key is not `key`.
  void Publish(EventT ev, int64_t key);
  // Delivers `ev` to the observer under `key`, if any.
  void Send(EventT ev, int64_t key);

  // Whether Publish(ev, key) of an event of `kind` would reach an observer that wants it now.
  // Without such an observer it takes no lock.
  bool Listening(int64_t kind, int64_t key) const;

  size_t ObserverCount() const;

  // Test-only: sets the next key to hand out.
  void TEST_SetNextKey(int64_t key);

 private:
  mutable std::mutex mtx_;
  // Guarded by mtx_.
  std::map<int64_t, std::shared_ptr<ObserverI>> observers_;
  int64_t count_ = 0;  // the next key to try
  // Per kind, the observers that want it (after the last kind: all observers); written under
  // mtx_, read without it by Listening.
  static constexpr int64_t kKinds = AddGroupTags + 1;
  std::array<std::atomic<size_t>, kKinds + 1> wanting_{};
  void CountWants(const ObserverI& observer, int delta);  // under mtx_
  // Debug check: the count of all observers is the number held (under mtx_).
  void CheckCounts() const;
};

// The bus of the process.
EventSystemT& Event();

}  // namespace korvald::event
