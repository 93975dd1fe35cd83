// The login endpoint (GET /login) and the client address rules it shares with the TCP API.
//
// Query keys "token", "login", "pass" (first values; a key counts even with an empty value):
//   token present            -> the account whose token it is, or the refusal's text
//   login without pass       -> {"status":"ok","salt":"<salt>","key":"<address key>"} (an unknown
//                               login gets a salt of the same form)
//   login and pass           -> the answer checked against the address key
//   neither token nor login  -> {"status":"error"}
// A granted login stores a new session uid (uid_store.h), sweeps the store, and replies
// {"status":"ok","session-uid":"<uid>"} with the uid also in the header "session-uid".
// A refusal replies with the error's text alone ("#13002 incorrect login or password").
//
// Thread-safety: may run on any thread; asks the accounts, then the uid store, never both at once.
#pragma once

#include <map>
#include <string>

namespace korvald::web_client_api {

using QueryT = std::map<std::string, std::string>;  // first value of every key

// The remote address as the connection reports it ("192.0.2.7:50412", "[::1]:8080") up to its
// first colon.
std::string ClientAddressText(const std::string& remote);
// md5hex of the client address text.
std::string AddressKey(const std::string& client_address);

struct LoginReplyT {
  std::string body;
  std::string uid;       // set when a session was granted
  bool refused = false;  // the body is a refusal's text
};

LoginReplyT Authorization(const QueryT& query, const std::string& client_address);

}  // namespace korvald::web_client_api
