/*
 * Builds both peer texts from one address string, bracketing IPv6 in remote, and unwraps an
 * IPv4-mapped IPv6 address to its IPv4 text for address only.
 */
#include "service/peer.h"

namespace korvald::service {

PeerT PeerOf(const boost::asio::ip::tcp::endpoint& ep) {
  const boost::asio::ip::address& ip = ep.address();
  PeerT peer;
  const std::string host = ip.to_string();
  peer.remote = (ip.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    peer.address =
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string();
  } else {
    peer.address = host;
  }
  return peer;
}

}  // namespace korvald::service
