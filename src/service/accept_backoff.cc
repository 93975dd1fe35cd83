/*
 * Tracks the out-of-descriptor episodes of one accept loop and refuses connections that would
 * cross the reserve. The constructor opens one spare descriptor on /dev/null. OutOfDescriptors
 * frees it just before logging an episode's first failure and reopens it afterwards, and the
 * inline Accepted ends the episode. OverReserve asks the limits whether a descriptor crosses the
 * reserve and sends the refusal lines through one repeat gate shared by every listener and keyed
 * by listener name.
 */
#include "service/accept_backoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/repeat_gate.h"

namespace korvald::service {

namespace {

int Reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// One refusal line a minute per listener.
logger::RepeatGateT& ReserveRefusals() {
  static auto* gate = new logger::RepeatGateT();
  return *gate;
}

}  // namespace

AcceptBackoffT::AcceptBackoffT(std::string listener, const DescriptorLimitsT& limits)
    : listener_(std::move(listener)), limits_(limits), reserve_(Reserve()) {}

AcceptBackoffT::~AcceptBackoffT() {
  if (reserve_ >= 0) ::close(reserve_);
}

bool AcceptBackoffT::OutOfDescriptors(const boost::system::error_code& ec) {
  // Only the system category's EMFILE (process limit) and ENFILE (system-wide limit) count; every
  // other error returns false for the caller to handle.
  if (ec.category() != boost::system::system_category() ||
      (ec.value() != EMFILE && ec.value() != ENFILE)) {
    return false;
  }
  if (!episode_) {
    episode_ = true;
    if (reserve_ >= 0) ::close(reserve_);
    LOG_ERROR("accept error", ec.message() + " (" + listener_ +
                                  " listener; it accepts again once descriptors are free)");
    // Reopening may fail while descriptors are short; reserve_ is then -1 and the next episode
    // tries again.
    reserve_ = Reserve();
  }
  return true;
}

bool AcceptBackoffT::OverReserve(int fd) {
  if (!limits_.CrossesReserve(fd)) return false;
  const std::string line =
      "connection closed at once: the descriptors left are kept for bases, "
      "the store and the log (" +
      listener_ + " listener; " + std::to_string(limits_.accept_below) + " of " +
      std::to_string(limits_.limit) + " for connections)";
  // The gate returns a line only when one may be logged, so most refusals within a minute log
  // nothing.
  if (auto out = ReserveRefusals().Pass(listener_, line)) LOG_ERROR("accept error", *out);
  return true;
}

}  // namespace korvald::service
