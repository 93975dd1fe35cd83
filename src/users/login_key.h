// The one-time key of a login challenge: the value the client hashes its answer with,
// md5hex(md5hex(password + salt) + key) (user.h). Each challenge gets a fresh key, 32 lower-case
// hex digits from the operating system's cryptographic random source; the key is good for one
// answer, given within kLoginKeyLife of the challenge, so that a captured answer never logs in
// again. Over TCP the key lives in its connection (one answer on that connection); over HTTP
// the web API keeps it for the client's address (web_client_api/login_keys.h).
//
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <string>

#include "cust_error/error.h"

namespace korvald::users {

inline constexpr std::chrono::seconds kLoginKeyLife{30};
inline constexpr size_t kLoginKeyHexDigits = 32;

// Fails only when the random source fails.
cust_error::Result<std::string> NewLoginKey();

}  // namespace korvald::users
