// Number and truth-value parsing of texts for the value conversion. Failures are plain errors of
// the form `<operation>: parsing "<text>": <reason>`, the reason being "invalid syntax" or
// "value out of range".
//
// Integers: decimal digits with an optional leading sign, whole text. Floating point: decimal
// forms (with exponent), "inf", "infinity" and "nan" in any case, with an optional sign.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "cust_error/error.h"

namespace korvald::tamv_types {

cust_error::Result<int64_t> ParseInt64(std::string_view s);
// The text rounded once to the nearest 32-bit number.
cust_error::Result<float> ParseFloat32(std::string_view s);
cust_error::Result<double> ParseFloat64(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
cust_error::Result<bool> ParseBool(std::string_view s);

}  // namespace korvald::tamv_types
