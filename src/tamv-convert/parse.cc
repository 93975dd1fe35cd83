#include "tamv-convert/parse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>

namespace korvald::tamv_types {
namespace {

using cust_error::Error;
using cust_error::Fail;

// The text between double quotes, with quotes, backslashes and unprintable bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Error SyntaxError(const char* op, std::string_view s) {
  return Error::InvalidArgument(std::string(op) + ": parsing " + Quote(s) + ": invalid syntax");
}

Error RangeError(const char* op, std::string_view s) {
  return Error::InvalidArgument(std::string(op) + ": parsing " + Quote(s) + ": value out of range");
}

// Splits an optional leading sign off; false when nothing follows it.
bool SplitSign(std::string_view& s, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return !s.empty();
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Parses a float of type T: special words, then decimal forms through from_chars, which reports
// both overflow and underflow as out of range; only overflow is an error.
template <typename T>
cust_error::Result<T> ParseFloat(std::string_view text, const char* op) {
  std::string_view s = text;
  bool negative = false;
  if (!SplitSign(s, negative)) return Fail(SyntaxError(op, text));
  const T sign = negative ? T(-1) : T(1);
  if (EqualsNoCase(s, "inf") || EqualsNoCase(s, "infinity")) {
    return sign * std::numeric_limits<T>::infinity();
  }
  if (EqualsNoCase(s, "nan")) return std::numeric_limits<T>::quiet_NaN();
  // from_chars takes no sign of its own, and letters only in the exponent.
  if (!((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return Fail(SyntaxError(op, text));
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size()) return Fail(SyntaxError(op, text));
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero (or a subnormal); overflow is refused. Tell them apart by a wider
    // parse where there is one, else by the exponent's sign.
    long double wide = 0;
    auto [wend, wec] =
        std::from_chars(s.data(), s.data() + s.size(), wide, std::chars_format::general);
    (void)wend;
    bool overflow;
    if (wec == std::errc() && sizeof(long double) > sizeof(T)) {
      overflow = std::fabs(wide) > static_cast<long double>(std::numeric_limits<T>::max());
      v = static_cast<T>(wide);
    } else {
      const size_t e = s.find_first_of("eE");
      overflow = !(e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-');
      v = T(0);
    }
    if (overflow) return Fail(RangeError(op, text));
  } else if (ec != std::errc()) {
    return Fail(SyntaxError(op, text));
  }
  return sign * v;
}

}  // namespace

cust_error::Result<int64_t> ParseInt64(std::string_view text) {
  constexpr const char* kOp = "ParseInt";
  std::string_view s = text;
  bool negative = false;
  if (!SplitSign(s, negative)) return Fail(SyntaxError(kOp, text));
  uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(SyntaxError(kOp, text));
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  (void)end;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || mag > limit) return Fail(RangeError(kOp, text));
  return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

cust_error::Result<float> ParseFloat32(std::string_view s) {
  return ParseFloat<float>(s, "ParseFloat");
}

cust_error::Result<double> ParseFloat64(std::string_view s) {
  return ParseFloat<double>(s, "ParseFloat");
}

cust_error::Result<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return Fail(SyntaxError("ParseBool", s));
}

}  // namespace korvald::tamv_types
