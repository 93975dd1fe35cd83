// Printable: a text that a client chose (a login, a name), made fit for a log line: every control
// byte (below 0x20, and 0x7f) is shown as "?", so that a client cannot start a line of its own,
// move the cursor of a terminal that shows the log, or hide what follows. Other bytes stay as
// they are.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace korvald::logger {

inline std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return out;
}

}  // namespace korvald::logger
