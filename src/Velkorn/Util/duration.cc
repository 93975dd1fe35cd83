/*
 * Parses and prints durations in nanoseconds. ParseDuration reads a sign and then number-unit
 * pairs such as "1h30m" or "1.5s", and sums them in an unsigned total capped at 2^63, so that
 * -2^63 can still be reached. DurationString writes hours, minutes and seconds, or a single
 * sub-second unit, from right to left into a fixed buffer. ShortDur drops zero minutes and seconds
 * from that text. QuoteDurationText escapes a text for the error messages of this parser and of
 * the size parser.
 */
#include "Velkorn/Util/duration.h"

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

namespace korvald::util {
namespace {

using cust_error::Error;
using cust_error::Fail;

// 2^63 is the size of the most negative 64-bit count; positive results must stay below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr std::array<Unit, 9> kUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60000000000},
    {"h", 3600000000000},
    {"d", 86400000000000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view orig) {
  return Error::InvalidArgument("time: invalid duration " + QuoteDurationText(orig));
}

// Consumes leading digits into x; false when the value goes beyond 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // The test comes before the multiply so that x * 10 cannot wrap; the second test still lets
    // exactly 2^63 through.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes fraction digits into x with scale 10^digits; digits past what fits are skipped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    // Once f would pass 2^63, the remaining digits are dropped and scale stops growing with them.
    // f / scale then stays the truncated fraction.
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is 0)
// in front of position w of buf; returns the new position and v / 10^prec.
std::pair<size_t, uint64_t> FmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  // Low digits that are zero are trailing zeros of the fraction and are skipped until a non-zero
  // digit appears. Example: v 1500 with prec 3 writes "5" and ".", then returns 1 for the caller
  // to print as "1.5".
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

bool CutSuffix(std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  // Example: "1m0s" with the suffix "m0s" becomes "1m".
  s.resize(s.size() - suffix.size() + 1);  // keep the suffix's first letter
  return true;
}

}  // namespace

std::string QuoteDurationText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

cust_error::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(text));

  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(Invalid(text));
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return Fail(Invalid(text));

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return Fail(
          Error::InvalidArgument("time: missing unit in duration " + QuoteDurationText(text)));
    }
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(Error::InvalidArgument("time: unknown unit " + QuoteDurationText(name) +
                                         " in duration " + QuoteDurationText(text)));
    }
    if (v > kLimit / unit->ns) return Fail(Invalid(text));
    v *= unit->ns;
    // Example: "1.5h" has f 5 and scale 10, which adds 5 * 3600e9 / 10 = 1800e9 ns to 3600e9.
    if (f > 0) {
      // Double precision keeps fractions of a day exact to the nanosecond in practice; the
      // product stays below 8.64e13 and so fits easily.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return Fail(Invalid(text));
    }
    d += v;
    if (d > kLimit) return Fail(Invalid(text));
  }
  // A total of exactly 2^63 is allowed only when negative, where it becomes -2^63. Positive totals
  // stop at 2^63 - 1.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return Fail(Invalid(text));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string DurationString(std::chrono::nanoseconds dur) {
  char buf[32];
  size_t w = sizeof(buf);
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Unsigned negation gives the magnitude even for -2^63, which has no positive int64.
  if (neg) u = 0 - u;

  constexpr uint64_t kSecond = 1000000000;
  // Below one second only one unit is used: nanoseconds with no fraction, microseconds with up to
  // three fraction digits, and milliseconds with up to six.
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // micro sign, U+00B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = FmtFrac(buf, w, u, 9);
    // Seconds come first, then whole minutes and hours. Example: 90 s prints "30s", then "1m",
    // giving "1m30s".
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string ShortDur(std::chrono::nanoseconds d) {
  std::string s = DurationString(d);
  CutSuffix(s, "m0s");
  // The cuts run in this order so that "1h0m0s" first loses "m0s" to become "1h0m", then loses
  // "h0m" to become "1h".
  CutSuffix(s, "h0m");
  return s;
}

}  // namespace korvald::util
