// ByteSize: a number of bytes read from a size text such as "500gb", "500 GB" or "1k", with
// 1024-based units. Base size limits are given this way.
//
// Text form: leading decimal digits, then an optional unit (blanks around it ignored, case
// ignored): none, "b", "byte"; "k", "kb", "kilo", "kilobyte", "kilobytes"; likewise "m"/"mega",
// "g"/"giga", "t"/"tera", "p"/"peta" up to "...bytes"; and "e", "eb". The exact units "Kb", "Mb",
// "Gb", "Tb", "Pb" and "Eb" are refused as bits.
//
// Errors (plain, invalid argument): `size UnmarshalText: parsing "<text>": <reason>` with the
// reason "invalid syntax" (value 0), "value out of range" (value: the largest 64-bit number) or
// "unit with capital unit prefix and lower case unit (b) - bits, not bytes " (value 0).
//
// Thread-safety: a value type.
#pragma once

#include <cstdint>
#include <string_view>

#include "cust_error/error.h"

namespace korvald::data_size {

inline constexpr uint64_t B = 1;
inline constexpr uint64_t KB = B << 10;
inline constexpr uint64_t MB = KB << 10;
inline constexpr uint64_t GB = MB << 10;
inline constexpr uint64_t TB = GB << 10;
inline constexpr uint64_t PB = TB << 10;
inline constexpr uint64_t EB = PB << 10;

struct ByteSize {
  uint64_t value = 0;

  // Fills value from the text; on failure value is as the error list above says.
  cust_error::Status UnmarshalText(std::string_view text);
};

}  // namespace korvald::data_size
