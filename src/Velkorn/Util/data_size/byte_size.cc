/*
 * Parses a decimal count of bytes with an optional unit into ByteSize::value. It checks for 64-bit
 * overflow both while reading digits and when applying the unit's factor.
 */
#include "Velkorn/Util/data_size/byte_size.h"

#include <array>
#include <limits>
#include <string>

#include "Velkorn/Util/duration.h"

namespace korvald::data_size {
namespace {

using cust_error::Error;
using cust_error::Fail;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct UnitName {
  std::string_view name;
  uint64_t factor;
};

// The names are lower case and are matched after the unit is lowered. The empty name lets a bare
// number count as bytes.
constexpr std::array<UnitName, 30> kUnits{{
    {"", B},      {"b", B},         {"byte", B},       {"k", KB}, {"kb", KB},
    {"kilo", KB}, {"kilobyte", KB}, {"kilobytes", KB}, {"m", MB}, {"mb", MB},
    {"mega", MB}, {"megabyte", MB}, {"megabytes", MB}, {"g", GB}, {"gb", GB},
    {"giga", GB}, {"gigabyte", GB}, {"gigabytes", GB}, {"t", TB}, {"tb", TB},
    {"tera", TB}, {"terabyte", TB}, {"terabytes", TB}, {"p", PB}, {"pb", PB},
    {"peta", PB}, {"petabyte", PB}, {"petabytes", PB}, {"e", EB}, {"eb", EB},
}};

Error NumError(std::string_view text, std::string_view reason) {
  std::string msg = "size UnmarshalText: parsing ";
  msg += util::QuoteDurationText(text);
  msg += ": ";
  msg += reason;
  return Error::InvalidArgument(std::move(msg));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

cust_error::Status ByteSize::UnmarshalText(std::string_view text) {
  value = 0;
  size_t i = 0;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // This is an exact overflow test for v * 10 + digit. With the largest 64-bit number
    // 18446744073709551615, the text 18446744073709551616 fails only at its last digit.
    if (v > (kMax - digit) / 10) {
      value = kMax;
      return Fail(NumError(text, "value out of range"));
    }
    v = v * 10 + digit;
  }
  // Text without a leading digit, such as "gb", " 5" or "-1", is a syntax error and leaves value
  // 0.
  if (i == 0) return Fail(NumError(text, "invalid syntax"));

  std::string_view unit = text.substr(i);
  while (!unit.empty() && IsBlank(unit.front())) unit.remove_prefix(1);
  while (!unit.empty() && IsBlank(unit.back())) unit.remove_suffix(1);
  // The unit is checked as written, before lowering, so "KB" and "kb" pass and only these exact
  // spellings are refused.
  for (std::string_view bits : {"Kb", "Mb", "Gb", "Tb", "Pb", "Eb"}) {
    if (unit == bits) {
      return Fail(NumError(
          text, "unit with capital unit prefix and lower case unit (b) - bits, not bytes "));
    }
  }
  std::string lower(unit);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const UnitName& u : kUnits) {
    if (u.name != lower) continue;
    // Example: "16e" is out of range because kMax / EB is 15, while "15e" fits.
    if (v > kMax / u.factor) {
      value = kMax;
      return Fail(NumError(text, "value out of range"));
    }
    value = v * u.factor;
    return {};
  }
  return Fail(NumError(text, "invalid syntax"));
}

}  // namespace korvald::data_size
