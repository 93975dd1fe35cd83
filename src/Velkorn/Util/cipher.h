// Decrypt: opens AES-256-GCM data, as the legacy account file is sealed.
//
// Format of the sealed data: a 12-byte nonce, then the ciphertext with the 16-byte authentication
// tag at its end; no additional data. The key is the 32 ASCII bytes of CreateHash(pass phrase).
// Data shorter than nonce and tag, and data that does not authenticate, fail; no plaintext is
// returned then.
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cust_error/error.h"

namespace korvald::util {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

cust_error::Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> data,
                                                 std::string_view pass_phrase);

}  // namespace korvald::util
