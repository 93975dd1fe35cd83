/*
 * Numeric and truth views of a decoded value: text goes to the parsers and returns their errors,
 * and every other kind is visited. Arithmetic kinds convert, while any non-arithmetic kind, such
 * as a byte run or complex number, gives a fixed 0 or false without error.
 */
#include "tamv-convert/numeric_view.h"

#include <string>
#include <type_traits>

#include "tamv-convert/parse.h"

namespace korvald::tamv_types {

cust_error::Result<double> GetFloat(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return ParseFloat64(*s);
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          // 64-bit integers above 2^53 are rounded to the nearest double.
          return static_cast<double>(x);
        } else {
          return 0.0;
        }
      },
      v);
}

cust_error::Result<bool> GetBool(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return ParseBool(*s);
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {
          return x != 0;  // a bool compares as itself
        } else {
          return false;
        }
      },
      v);
}

}  // namespace korvald::tamv_types
