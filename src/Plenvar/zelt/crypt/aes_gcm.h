// Sealing of documents: AES in GCM mode, no additional authenticated data.
//
// Sealed form (owned here):
//   offset 0        12 bytes  nonce, fresh from the cryptographic random source per sealing
//   offset 12       N bytes   ciphertext, as long as the plaintext
//   offset 12 + N   16 bytes  authentication tag
// so a sealed document is 28 bytes longer than its encoding. The key's bytes are the AES key:
// 16, 24 or 32 bytes select AES-128, -192 or -256 (the catalogue uses 32). Keys are never logged
// or copied into error texts.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cust_error/error.h"

namespace korvald::zelt::crypt {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Nonce, ciphertext and tag of `plaintext` under `key`. Fails on a key length AES does not take
// or when the random source fails.
::korvald::cust_error::Result<std::string> EncryptAES(std::string_view key,
                                                      std::string_view plaintext);

// The plaintext of sealed bytes `enc`. Fails with Corruption when `enc` is shorter than nonce and
// tag or does not authenticate under `key` (a wrong key or damaged bytes).
::korvald::cust_error::Result<std::string> DecryptAES(std::string_view key, std::string_view enc);

}  // namespace korvald::zelt::crypt
