#include "Velkorn/Util/client_address.h"

namespace korvald::util {

namespace {

constexpr std::string_view kMappedV4 = "::ffff:";

// An IPv4 address written as an IPv6 one ("::ffff:a.b.c.d") is the IPv4 client it maps.
std::string_view Unmapped(std::string_view host) {
  if (host.size() > kMappedV4.size() && host.substr(0, kMappedV4.size()) == kMappedV4 &&
      host.find('.') != std::string_view::npos) {
    return host.substr(kMappedV4.size());
  }
  return host;
}

}  // namespace

std::string ClientAddressText(std::string_view remote) {
  std::string_view host = remote;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (host.find(':') == host.rfind(':')) {
    // At most one colon: an IPv4 address or a name, perhaps with a port.
    host = host.substr(0, host.find(':'));
  }
  // Otherwise a bare IPv6 address: every colon is its own.
  return std::string(Unmapped(host));
}

}  // namespace korvald::util
