// ValidName: the rule for base names that clients send.
//
// A name is refused when it begins with "." or holds "/", "\", "*", ";", ":", NUL or any other
// control byte (below 0x20, and 0x7F). Everything else passes, the empty name included: callers
// that need a name refuse "" themselves. "?", "[" and "]" pass, since base files are found,
// removed and renamed by exact name only.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace korvald::util {

bool ValidName(std::string_view name);

}  // namespace korvald::util
