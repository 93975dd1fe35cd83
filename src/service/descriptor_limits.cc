/*
 * Derives every share from the limit in one fixed order, each from the ones before it, and reads
 * this process's limit only once.
 */
#include "service/descriptor_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace korvald::service {

DescriptorLimitsT DescriptorLimitsT::For(size_t limit) {
  DescriptorLimitsT d;
  d.limit = std::min(limit, kLargestLimit);
  d.reserve = kReserveFixed + d.limit / 16;
  // Guards against a limit at or below the reserve: with N = 32 the reserve is 34, so accept_below
  // is 0 and CrossesReserve closes every accepted socket.
  d.accept_below = d.limit > d.reserve ? d.limit - d.reserve : 0;
  d.tcp_strangers = std::max<size_t>(8, d.accept_below / 4);
  d.tcp_strangers_per_address = std::clamp<size_t>(d.tcp_strangers / 8, 4, 256);
  d.web_connections = std::clamp<size_t>(d.limit / 4, 16, 4096);
  const size_t kept_for_requests = std::max<size_t>(8, d.web_connections / 4);
  d.web_per_address = kept_for_requests;
  d.websockets = d.web_connections - kept_for_requests;
  d.websockets_per_account = std::max<size_t>(4, d.websockets / 8);
  const size_t others = d.tcp_strangers + d.web_connections;
  // The same guard applies here; the floor of 8 holds even when the other shares already take all
  // of accept_below.
  d.tcp_members = std::max<size_t>(8, d.accept_below > others ? d.accept_below - others : 0);
  d.tcp_members_per_account = std::max<size_t>(4, d.tcp_members / 8);
  d.tcp_members_per_address = std::max<size_t>(4, d.tcp_members / 4);
  return d;
}

const DescriptorLimitsT& DescriptorLimitsT::Process() {
  static const DescriptorLimitsT limits = [] {
    rlimit rl{};
    // A failed read falls back to the largest limit, just as an unlimited one does.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
      return For(kLargestLimit);
    }
    return For(static_cast<size_t>(rl.rlim_cur));
  }();
  return limits;
}

}  // namespace korvald::service
