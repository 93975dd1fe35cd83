/*
 * Picks the smallest 1000-based unit whose thousandfold holds n, then writes the whole part and
 * the zero-padded remainder cut to the asked decimals.
 */
#include "Velkorn/Util/len_readable.h"

#include <cstdio>

namespace korvald::util {

std::string LenReadable(int64_t n, int decimals) {
  if (n <= 1000) return std::to_string(n) + " B";
  struct Unit {
    int64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1000, 3, "KB"},
      {1000000, 6, "MB"},
      {1000000000, 9, "GB"},
      {1000000000000, 12, "TB"},
  };
  // TB stays in force when n exceeds even 10^15, so the whole part can reach 1000 or more.
  const Unit* u = &kUnits[3];
  for (const Unit& c : kUnits) {
    if (n <= c.size * 1000) {
      u = &c;
      break;
    }
  }
  const std::string whole = std::to_string(n / u->size);
  if (decimals <= 0) return whole + " " + u->name;
  char rest[16];
  std::snprintf(rest, sizeof rest, "%0*lld", u->digits, static_cast<long long>(n % u->size));
  std::string digits(rest);
  // Example: n 1500 with 2 decimals gives remainder 500 as "500", cut to "50": "1.50 KB".
  digits.resize(static_cast<size_t>(decimals), '0');
  return whole + "." + digits + " " + u->name;
}

}  // namespace korvald::util
