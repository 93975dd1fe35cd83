// Equal, Less and More: comparisons of two typed values decoded for the same series, as the
// thinned reads and the minimum and maximum aggregates compare rows.
//
// The kind of the first value decides: signed and unsigned integers of 8 to 64 bits compare by
// value, 32- and 64-bit floats by value (a NaN is neither below, above nor equal to anything),
// booleans with false below true. A first value of any other kind, a missing one, or a second
// value of another kind than the first gives false.
//
// Thread-safety: pure functions.
#pragma once

#include "tamv-convert/value.h"

namespace korvald::util {

bool Equal(const tamv_types::Value& a, const tamv_types::Value& b);
bool Less(const tamv_types::Value& a, const tamv_types::Value& b);
bool More(const tamv_types::Value& a, const tamv_types::Value& b);

}  // namespace korvald::util
