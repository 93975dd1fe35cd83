// CreateHash: the MD5 digest of a text's bytes as 32 lower-case hexadecimal digits. Used for the
// login answers, password hashes and the key of the legacy account file.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace korvald::util {

std::string CreateHash(std::string_view text);

}  // namespace korvald::util
