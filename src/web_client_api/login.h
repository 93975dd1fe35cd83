// The login endpoint (GET /login).
//
// Query keys "token", "login", "pass" (first values; a key counts even with an empty value):
//   token present            -> the account whose token it is, or the refusal's text
//   login without pass       -> {"status":"ok","salt":"<salt>","key":"<one-time key>"} (an
//                               unknown login gets a salt and a key of the same form)
//   login and pass           -> the answer checked against the live one-time keys that this
//                               client address was given for the login (login_keys.h); the
//                               answer spends one of them
//   neither token nor login  -> {"status":"error"}
// Logins go through the back-off of both APIs (users/login_guard.h), per account and per client
// address. A granted login stores a new session uid (uid_store.h), sweeps the store, and replies
// {"status":"ok","session-uid":"<uid>"} with the uid also in the header "session-uid".
// A refusal replies with the error's text alone ("#13002 incorrect login or password").
//
// Thread-safety: may run on any thread; asks the accounts, the key store and the uid store one
// after the other, never two at once.
#pragma once

#include <map>
#include <string>

namespace korvald::web_client_api {

using QueryT = std::map<std::string, std::string>;  // first value of every key

struct LoginReplyT {
  std::string body;
  std::string uid;       // set when a session was granted
  bool refused = false;  // the body is a refusal's text
};

// `client_address` is the client address text (service/peer.h): no port, no brackets.
LoginReplyT Authorization(const QueryT& query, const std::string& client_address);

}  // namespace korvald::web_client_api
