// The two texts of a peer, from every form of endpoint a listener gives: the remote text the
// connection lines show, and the client address text that keys everything per client.
#include "service/peer.h"

#include <gtest/gtest.h>

namespace korvald::service {
namespace {

TEST(Peer, OneAddressTextPerClientWhateverTheEndpointForm) {
  namespace ip = boost::asio::ip;
  struct Case {
    const char* host;
    unsigned short port;
    const char* remote;
    const char* address;
  } cases[] = {
      {"192.0.2.7", 50312, "192.0.2.7:50312", "192.0.2.7"},
      {"2001:db8::1", 50312, "[2001:db8::1]:50312", "2001:db8::1"},
      {"::1", 7779, "[::1]:7779", "::1"},
      {"::ffff:192.0.2.7", 80, "[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"0.0.0.0", 0, "0.0.0.0:0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    const PeerT peer = PeerOf(ip::tcp::endpoint(ip::make_address(c.host), c.port));
    EXPECT_EQ(peer.remote, c.remote) << c.host;
    EXPECT_EQ(peer.address, c.address) << c.host;
  }
  // A link-local address keeps its zone: two interfaces are two clients.
  ip::address_v6 scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(1);
  const PeerT peer = PeerOf(ip::tcp::endpoint(scoped, 80));
  EXPECT_EQ(peer.address.rfind("fe80::1%", 0), 0u) << peer.address;
  EXPECT_EQ(peer.remote, "[" + peer.address + "]:80");
}

}  // namespace
}  // namespace korvald::service
