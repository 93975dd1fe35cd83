/*
 * Copies the encoded JSON byte by byte and puts each of the three markup characters' six-byte
 * unicode escape in its place.
 */
#include "Velkorn/Util/json_markup.h"

namespace korvald::util {

std::string EscapeJsonMarkup(std::string_view json) {
  std::string out;
  // Reserves the input's size, since escapes only lengthen the text.
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace korvald::util
