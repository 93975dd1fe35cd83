#include "service/accept_backoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Velkorn/logger/logger.h"

namespace korvald::service {

namespace {

int Reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

AcceptBackoffT::AcceptBackoffT(std::string listener)
    : listener_(std::move(listener)), reserve_(Reserve()) {}

AcceptBackoffT::~AcceptBackoffT() {
  if (reserve_ >= 0) ::close(reserve_);
}

bool AcceptBackoffT::OutOfDescriptors(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() ||
      (ec.value() != EMFILE && ec.value() != ENFILE)) {
    return false;
  }
  if (!episode_) {
    episode_ = true;
    if (reserve_ >= 0) ::close(reserve_);
    LOG_ERROR("accept error", ec.message() + " (" + listener_ +
                                  " listener; it accepts again once descriptors are free)");
    reserve_ = Reserve();
  }
  return true;
}

}  // namespace korvald::service
