// PeerT: the two texts that name a client connection's peer, made once from the endpoint the
// accept gave, the same way on the TCP and the web port, so that nothing parses them back:
//
//   endpoint                  remote                     address
//   192.0.2.7 port 50312      "192.0.2.7:50312"          "192.0.2.7"
//   2001:db8::1 port 50312    "[2001:db8::1]:50312"      "2001:db8::1"
//   ::ffff:192.0.2.7 port 80  "[::ffff:192.0.2.7]:80"    "192.0.2.7"   (an IPv4 client of a
//                                                                       dual-stack listener)
//   fe80::1 on eth0, port 80  "[fe80::1%eth0]:80"        "fe80::1%eth0"
//
// `remote` is what the "connect" and "disconnect" lines show; `address` is the client address
// text: the one text of one client (the login's address key and one-time keys, the back-off, the
// shares per address, the log lines per client).
//
// Thread-safety: a value; PeerOf is a pure function.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace korvald::service {

struct PeerT {
  std::string remote;   // host and port
  std::string address;  // the client address text: the host alone
};

PeerT PeerOf(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace korvald::service
