// DescriptorLimitsT: what the process's file descriptors are shared out for, derived from its
// descriptor limit (the soft RLIMIT_NOFILE), so that no client, and no crowd of clients, can take
// the descriptors that the bases, the catalogue store and the log need.
//
// With N the limit (an unlimited or larger one counts as kLargestLimit):
//
//   reserve                    32 + N/16   never taken by an accepted connection: an accepted
//                                          socket whose descriptor number is N - reserve or more
//                                          is closed at once (descriptors are handed out lowest
//                                          first, so connections together hold at most
//                                          N - reserve of them)
//   tcp_strangers              max(8, (N - reserve)/4)   TCP connections not logged in yet
//   tcp_strangers_per_address  tcp_strangers/8, 4 .. 256  of those, from one client address
//   web_connections            N/4, 16 .. 4096           HTTP connections, websockets included
//   web_per_address            max(8, web_connections/4) plain HTTP connections of one address
//   websockets                 web_connections - max(8, web_connections/4)   all accounts'
//                                          websockets together: the rest stays for requests and
//                                          logins
//   websockets_per_account     max(4, websockets/8)
//   tcp_members                max(8, N - reserve - tcp_strangers - web_connections)   logged-in
//                                          TCP connections: what the other shares leave
//   tcp_members_per_account    max(4, tcp_members/8)
//   tcp_members_per_address    max(4, tcp_members/4)
//
// For N = 256: reserve 48, 52 TCP strangers (6 an address), 64 web connections (16 an address),
// 48 websockets (6 an account), 92 logged-in TCP connections (11 an account, 23 an address). For
// N = 65536: reserve 4128, 15352 TCP strangers (256 an address), 4096 web connections (1024 an
// address), 3072 websockets (384 an account), 41960 logged-in TCP connections (5245 an account,
// 10490 an address).
//
// Process() reads the limit once, at its first call (the listeners' start); a limit changed later
// (prlimit) changes none of the shares.
//
// Thread-safety: For is a pure function; Process may be called from any thread.
#pragma once

#include <cstddef>

namespace korvald::service {

struct DescriptorLimitsT {
  static constexpr size_t kLargestLimit = size_t{1} << 20;
  static constexpr size_t kReserveFixed = 32;

  size_t limit = 0;
  size_t reserve = 0;
  size_t accept_below = 0;  // an accepted descriptor at or above this is closed at once
  size_t tcp_strangers = 0;
  size_t tcp_strangers_per_address = 0;
  size_t web_connections = 0;
  size_t web_per_address = 0;
  size_t websockets = 0;
  size_t websockets_per_account = 0;
  size_t tcp_members = 0;
  size_t tcp_members_per_account = 0;
  size_t tcp_members_per_address = 0;

  // The shares for a descriptor limit of `limit`.
  static DescriptorLimitsT For(size_t limit);
  // The shares for this process's limit, read at the first call.
  static const DescriptorLimitsT& Process();

  // Whether an accepted socket on descriptor `fd` would take one kept in reserve.
  bool CrossesReserve(int fd) const { return fd < 0 || static_cast<size_t>(fd) >= accept_below; }
};

}  // namespace korvald::service
