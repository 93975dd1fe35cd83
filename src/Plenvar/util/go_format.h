// Number and path texts in the forms the store writes: floating-point numbers in their shortest
// round-trip digits (as "%v" prints them, and as the JSON writer prints them), and lexically
// cleaned slash-separated paths.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvald::zelt::util {

// The shortest decimal digits that read back as `v`, laid out by `fmt`:
//   'e': d.ddde±XX (at least two exponent digits);
//   'f': plain decimal without exponent;
//   'g': 'e' when the decimal exponent is below -4 or at least 6, else 'f'.
// Infinities and NaN give "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double v, char fmt);

// The JSON form of a finite number: 'f' for magnitudes from 1e-6 up to (not including) 1e21,
// else 'e' with a one-digit negative exponent written without its leading zero ("1e-7").
// REQUIRES: v is finite.
std::string JsonNumber(double v);

// The lexically shortest path equal to `p`: repeated "/" collapsed, "." elements dropped, ".."
// elements resolved against the element before them (a leading ".." of a relative path stays,
// one at the root is dropped), no trailing "/". An empty result is ".".
std::string CleanPath(std::string_view p);

}  // namespace korvald::zelt::util
