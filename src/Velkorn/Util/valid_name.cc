/*
 * Scans the name byte by byte and refuses a leading dot, any control byte, or one of five
 * separator and pattern characters.
 */
#include "Velkorn/Util/valid_name.h"

namespace korvald::util {

bool ValidName(std::string_view name) {
  if (!name.empty() && name.front() == '.') return false;
  for (char ch : name) {
    // Taken as unsigned, bytes above 0x7F pass instead of reading as negative and failing the
    // control-byte test.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '/':
      case '\\':
      case '*':
      case ';':
      case ':':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace korvald::util
