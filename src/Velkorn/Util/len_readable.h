// LenReadable: a byte count as readable text with 1000-based units, as the server state's memory
// figure and the web API's size figures show it.
//
//   n <= 1000 (negatives too)  "<n> B"
//   otherwise the unit is KB for n <= 10^6, MB <= 10^9, GB <= 10^12, TB above; with 0 decimals
//   "<whole> <unit>", else "<whole>.<digits> <unit>", where the digits are the first `decimals`
//   of the remainder written with the unit's digit count (3, 6, 9, 12), cut, not rounded, and
//   padded with zeros on the right beyond that count. Negative decimals count as 0.
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string>

namespace korvald::util {

std::string LenReadable(int64_t n, int decimals);

}  // namespace korvald::util
