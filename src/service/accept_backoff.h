// AcceptBackoffT: what an accept loop does when the process runs out of file descriptors, or when
// an accepted connection would take one of those kept in reserve (descriptor_limits.h).
//
// An accept that fails with EMFILE or ENFILE would fail again at once: the loop pauses for
// kPause before it accepts again (the pending connections wait in the listen backlog) instead of
// spinning. The first such failure of an episode logs one error line, "accept error", the error's
// text and the listener's name; one descriptor kept in reserve is released around that line, so
// that the line reaches the day's log file and not standard output alone. A successful accept ends
// the episode. Any other accept failure is the caller's to log.
//
// An accepted socket whose descriptor crosses the reserve is closed by the caller at once
// (OverReserve says so); such refusals are logged as one line a minute per listener, with the
// count of those held back (logger/repeat_gate.h).
//
// Thread-safety: one object per accept loop, used by that loop only.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

#include "service/descriptor_limits.h"

namespace korvald::service {

class AcceptBackoffT {
 public:
  static constexpr std::chrono::milliseconds kPause{100};

  AcceptBackoffT(std::string listener, const DescriptorLimitsT& limits);
  ~AcceptBackoffT();
  AcceptBackoffT(const AcceptBackoffT&) = delete;
  AcceptBackoffT& operator=(const AcceptBackoffT&) = delete;

  // True when `ec` says the descriptors ran out: the caller waits kPause, then accepts again.
  bool OutOfDescriptors(const boost::system::error_code& ec);
  // A connection was accepted: the episode, if any, is over.
  void Accepted() { episode_ = false; }
  // True when the accepted socket on descriptor `fd` would take a descriptor kept in reserve:
  // the caller closes it at once. Logs the refusal (one line a minute).
  bool OverReserve(int fd);

 private:
  const std::string listener_;
  const DescriptorLimitsT limits_;
  bool episode_ = false;
  int reserve_ = -1;  // a descriptor on /dev/null, or -1
};

}  // namespace korvald::service
