// JSON written by the server escapes "<", ">" and "&" as \u003c, \u003e and \u0026, so that a
// text can never close or open markup where a client embeds the JSON. In JSON these characters
// can only stand inside strings, so the escape is applied to the encoded text as a whole.
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace korvald::util {

std::string EscapeJsonMarkup(std::string_view json);

}  // namespace korvald::util
