// AcceptBackoffT: what an accept loop does when the process runs out of file descriptors.
//
// An accept that fails with EMFILE or ENFILE would fail again at once: the loop pauses for
// kPause before it accepts again (the pending connections wait in the listen backlog) instead of
// spinning. The first such failure of an episode logs one error line, "accept error", the error's
// text and the listener's name; one descriptor kept in reserve is released around that line, so
// that the line reaches the day's log file and not standard output alone. A successful accept ends
// the episode. Any other accept failure is the caller's to log.
//
// Thread-safety: one object per accept loop, used by that loop only.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

namespace korvald::service {

class AcceptBackoffT {
 public:
  static constexpr std::chrono::milliseconds kPause{100};

  explicit AcceptBackoffT(std::string listener);
  ~AcceptBackoffT();
  AcceptBackoffT(const AcceptBackoffT&) = delete;
  AcceptBackoffT& operator=(const AcceptBackoffT&) = delete;

  // True when `ec` says the descriptors ran out: the caller waits kPause, then accepts again.
  bool OutOfDescriptors(const boost::system::error_code& ec);
  // A connection was accepted: the episode, if any, is over.
  void Accepted() { episode_ = false; }

 private:
  const std::string listener_;
  bool episode_ = false;
  int reserve_ = -1;  // a descriptor on /dev/null, or -1
};

}  // namespace korvald::service
