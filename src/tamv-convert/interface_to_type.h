// InterfaceToType: types one JSON input of a web client (a text, a number or a boolean) for a
// series of a given type code, giving the kind the series' 8-byte form is made from.
//
//   code         text                       number (64-bit float)        boolean
//   0  BOOL      parsed at 32-bit precision  bool: not 0 (NaN is true)    double 1 or 0
//                as a double (0 gives +0.0)
//   1, 2, 3, 5,  parsed as a 64-bit integer, truncated toward zero,       1 or 0 of the kind
//   6, 7, 21, 23 narrowed to the code's kind then narrowed
//   4  LINT      parsed                     truncated                    1 or 0
//   8  ULINT     parsed signed, taken as     from 2^63 through the        1 or 0
//                unsigned (negatives wrap)   unsigned range
//   9  REAL      parsed at 32-bit precision  narrowed to float            1 or 0
//   10 LREAL     parsed                     kept                         1 or 0
//   19, 20, 27, 28: the value unchanged. Every other code: refused ("incorrect value type").
// Truncation never runs an out-of-range conversion: NaN, the infinities and numbers beyond the
// 64-bit range give 0x8000000000000000 before narrowing (float_trunc.h).
// A text that does not parse gives the parser's error. Another kind of input, or a missing one,
// fails with "incorrect value type", for code 4 with "incorrect value".
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cust_error/error.h"
#include "tamv-convert/value.h"

namespace korvald::tamv_types {

// One JSON input, seen without copying. kOther stands for null, arrays and objects.
struct JsonIn {
  enum class Kind { kMissing, kText, kNumber, kBool, kOther };
  Kind kind = Kind::kMissing;
  std::string_view text;
  double number = 0;
  bool boolean = false;

  static JsonIn Of(const nlohmann::json& j);
  static JsonIn Of(const nlohmann::ordered_json& j);
};

cust_error::Result<Value> InterfaceToType(int64_t code, const JsonIn& v);

inline cust_error::Result<Value> InterfaceToType(int64_t code, const nlohmann::json& v) {
  return InterfaceToType(code, JsonIn::Of(v));
}
inline cust_error::Result<Value> InterfaceToType(int64_t code, const nlohmann::ordered_json& v) {
  return InterfaceToType(code, JsonIn::Of(v));
}

}  // namespace korvald::tamv_types
