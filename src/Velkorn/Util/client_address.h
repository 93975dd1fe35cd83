// The client address text of a connection: the remote host as the peer's address alone, with no
// port and no brackets, the same on the TCP and the web port, so that one client has one text
// (the web login's one-time keys, the caps and the back-off per address, the log lines).
//
//   "192.0.2.7:50312"          -> "192.0.2.7"
//   "[2001:db8::1]:50312"      -> "2001:db8::1"
//   "[::ffff:192.0.2.7]:80"    -> "192.0.2.7"   (an IPv4 client of a dual-stack listener)
//   "2001:db8::1" (no port)    -> "2001:db8::1"
//   ""                         -> ""
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace korvald::util {

// `remote` is an endpoint's text as the connection reports it ("host:port", "[v6]:port") or a
// bare address.
std::string ClientAddressText(std::string_view remote);

}  // namespace korvald::util
