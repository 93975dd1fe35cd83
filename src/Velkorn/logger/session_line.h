// SessionLine: the one form of the lines that follow an account's sessions on both ports, so that
// the day's log alone says who was logged in from where:
//
//   user <login> enter from <address> (tcp)         a password login over TCP
//   user <login> resume from <address> (tcp)        a parked TCP session taken up again
//   user <login> leave from <address> (tcp)         a logged-in TCP connection ended (its
//                                                   session is parked for a resume)
//   user <login> enter from <address> (web)         a session uid granted (password or token)
//   user <login> open from <address> (websocket)    a websocket opened with a uid
//   user <login> leave from <address> (websocket)   it ended (the uid is used up)
//
// <login> is the account's login as the session took it, made printable (printable.h); <address>
// is the client address text of the connection (service/peer.h: the host alone, the same text on
// both ports). Each such line is written at INFO whenever it happens: only a logged-in client
// makes them.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "Velkorn/logger/printable.h"

namespace korvald::logger {

inline std::string SessionLine(std::string_view login, std::string_view what,
                               std::string_view address, std::string_view port) {
  return "user " + Printable(login) + " " + std::string(what) + " from " + Printable(address) +
         " (" + std::string(port) + ")";
}

}  // namespace korvald::logger
