// The account store key: the 32-byte AES-256 key that seals the accounts collection "udl".
//
// Where it lives, in this order:
//   1. the environment variable KORVALD_ACCOUNT_KEY: exactly 32 bytes;
//   2. the file "account.key" in the main folder: exactly 32 bytes, nothing else (no line
//      break), mode 0600 (a wider mode is logged as a warning).
// When neither is set and "udl" holds no documents yet, the file is created with 32 random
// characters (A-Z a-z 0-9 - _) from the operating system's random source, mode 0600; it must be
// backed up with the data, since the accounts cannot be opened without it. When "udl" holds
// documents and no key is found, or a key is not 32 bytes, the lookup fails with a clear
// message and the server does not start.
// The key is a secret: it is never logged, never put into an error text, the configuration or a
// reply; only its source is named.
// Thread-safety: call once at start-up, before other threads run (it reads the environment).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cust_error/error.h"

namespace korvald::project {

inline constexpr std::string_view kAccountKeyEnv = "KORVALD_ACCOUNT_KEY";
inline constexpr std::string_view kAccountKeyFile = "account.key";
inline constexpr size_t kAccountKeySize = 32;  // AES-256

// The key for the store under `main_folder`; `udl_has_documents` says whether accounts are
// stored already (then a missing key is an error instead of being created).
cust_error::Result<std::string> AccountStoreKey(const std::string& main_folder,
                                                bool udl_has_documents);

}  // namespace korvald::project
