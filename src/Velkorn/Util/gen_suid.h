// Identifiers of catalogue records and of sessions.
//
// GenSUid: a prefix and the decimal text of floor(r * 100000000), r uniform in [0, 1) from one
// process-wide pseudo-random source seeded once with the current Unix time in nanoseconds: at
// most eight digits, no leading zeros ("s4711", "g0"). Predictable and collision-prone by design:
// it names base records ("s"), tag groups ("g"), tag references ("l") and account salts ("f"),
// never anything that proves who a client is.
//
// GenSecureUid: a prefix and lower-case hex digits drawn from the operating system's
// cryptographic random source; it names TCP session keys ("q" + 19 hex, GenTcpSessionKey) and
// web session uids ("f" + 32 hex, GenWebSessionUid), which a client presents to prove it holds a
// session. A caller that finds the new value already in use draws again; it never replaces the
// entry that holds it.
//
// Thread-safety: all functions may be called from any thread; GenSUid's source is used under a
// lock of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cust_error/error.h"

namespace korvald::util {

std::string GenSUid(std::string_view prefix);

// Fails only when the operating system's random source fails.
cust_error::Result<std::string> GenSecureUid(std::string_view prefix, size_t hex_digits);

inline constexpr size_t kTcpSessionKeyHexDigits = 19;
inline constexpr size_t kWebSessionUidHexDigits = 32;

inline cust_error::Result<std::string> GenTcpSessionKey() {
  return GenSecureUid("q", kTcpSessionKeyHexDigits);
}
inline cust_error::Result<std::string> GenWebSessionUid() {
  return GenSecureUid("f", kWebSessionUidHexDigits);
}

}  // namespace korvald::util
