// Duration texts: the parser of configuration and client durations, and the short text that
// schedules show for their last run.
//
// A duration text is an optional sign and one or more segments, each a decimal number with an
// optional fraction and a unit: "ns", "us", "µs" (micro sign), "μs" (Greek mu), "ms", "s", "m",
// "h" or "d" (24 h), e.g. "1.5h", "-2m", "1d12h", ".5s". The single text "0" (signed or not)
// needs no unit. Results are signed 64-bit nanoseconds; a total beyond that range is an error.
//
// Error texts (plain errors, the caller's text quoted as QuoteDurationText does):
//   time: invalid duration "<text>"                  empty text, no digits, overflow
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cust_error/error.h"

namespace korvald::util {

cust_error::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The standard text of a duration: "0s"; below one second the largest of ms, µs and ns that keeps
// a whole part of at least 1 ("1.5ms", "250µs"); from one second on hours (when any), minutes
// (when hours or minutes) and seconds with up to nine fraction digits ("1h0m0s", "1.5s").
std::string DurationString(std::chrono::nanoseconds d);

// DurationString with a final "m0s" cut to "m", then a final "h0m" cut to "h": 1h0m0s gives
// "1h", 1h5m0s "1h5m", while 1h0m5s stays.
std::string ShortDur(std::chrono::nanoseconds d);

// The quoting of the error texts: printable ASCII (32 to 127) as itself with a backslash before
// '"' and '\'; every other byte as \xHH (lower-case hex); within double quotes.
std::string QuoteDurationText(std::string_view text);

}  // namespace korvald::util
