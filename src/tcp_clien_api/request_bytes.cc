/*
 * Limits the memory held by requests being read, through one process-wide ConnQuotaT counted in
 * steps of kRequestByteStep bytes. RequestByteShares builds that quota once, from an eighth of
 * physical memory but never less than kRequestBytesPerAccount, with kRequestBytesPerAccount /
 * kRequestByteStep as the limit its refusal text reports per account. Each RequestBytesT takes
 * steps under its account's key: Hold takes them until a request's size is covered, and Release
 * returns them all.
 */
#include "tcp_clien_api/request_bytes.h"

#include <unistd.h>

#include <algorithm>

namespace korvald::tcp_clien_api {

namespace {

// An eighth of the physical memory, in bytes (1 GiB when the system does not say).
size_t TotalRequestBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return size_t{1} << 30;
  // Dividing the page count first keeps the multiplication small.
  return static_cast<size_t>(pages) / 8 * static_cast<size_t>(page);
}

}  // namespace

std::shared_ptr<service::ConnQuotaT> RequestByteShares() {
  // Built on the first call and shared by every later caller.
  static const std::shared_ptr<service::ConnQuotaT> shares = service::ConnQuotaT::Make(
      std::max(TotalRequestBytes(), kRequestBytesPerAccount) / kRequestByteStep,
      kRequestBytesPerAccount / kRequestByteStep);
  return shares;
}

RequestBytesT::RequestBytesT(std::shared_ptr<service::ConnQuotaT> shares, uint64_t account)
    : shares_(std::move(shares)), key_(std::to_string(account)) {}

bool RequestBytesT::Hold(size_t bytes) {
  // Without a quota, or for a request of at most kFreeRequestBytes, no steps are taken.
  if (!shares_ || bytes <= kFreeRequestBytes) return true;
  // Rounds up, so one byte over kFreeRequestBytes already needs one whole step.
  const size_t steps = (bytes - kFreeRequestBytes + kRequestByteStep - 1) / kRequestByteStep;
  // Steps already held count toward the total, so a later, larger Hold takes only the difference,
  // and a smaller one takes nothing.
  while (steps_.size() < steps) {
    service::ConnQuotaT::Refusal why{};
    service::ConnQuotaT::Slot step = shares_->TryTake(key_, &why);
    if (!step) {
      refused_ = why == service::ConnQuotaT::Refusal::kKeyFull
                     ? "request refused: the account's requests hold " +
                           std::to_string(kRequestBytesPerAccount >> 20) + " MiB"
                     : "request refused: the requests being read hold " +
                           std::to_string(shares_->TotalCap() * kRequestByteStep >> 20) + " MiB";
      // A refusal releases every step held, so a refused request keeps no share.
      steps_.clear();
      return false;
    }
    steps_.push_back(std::move(step));
  }
  return true;
}

void RequestBytesT::Release() {
  // Returns all held steps and forgets the last refusal text.
  steps_.clear();
  refused_.reset();
}

}  // namespace korvald::tcp_clien_api
