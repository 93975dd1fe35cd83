// Numeric and truth views of a typed value, as the integral and working-time aggregates read
// decoded rows.
//
// GetFloat: a text parsed as a 64-bit decimal number (its parse error returned); every integer
// and float kind converted; true gives 1; false and every other kind 0, without error.
// GetBool: a text that is one of "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE",
// "false", "False" (any other text is a ParseBool syntax error); a number is true when not 0
// (a NaN is true); a boolean is itself; every other kind gives false without error.
//
// Thread-safety: pure functions.
#pragma once

#include "cust_error/error.h"
#include "tamv-convert/value.h"

namespace korvald::tamv_types {

cust_error::Result<double> GetFloat(const Value& v);
cust_error::Result<bool> GetBool(const Value& v);

}  // namespace korvald::tamv_types
