/*
 * Turns a double into its shortest round-trip digits and lays them out in exponent or plain form,
 * and lexically cleans slash paths. ShortestDigits does the digit search with std::to_chars.
 * FormatE and FormatF only arrange that digit string around the decimal point position, so
 * FormatFloat and JsonNumber just choose a layout.
 */
#include "Plenvar/util/go_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace korvald::zelt::util {
namespace {

// Shortest digits of |v| (no leading zeros) and the position of the decimal point relative to
// them: v = 0.d1d2d3... x 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
  bool neg = false;
};

Digits ShortestDigits(double v) {
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back as v: 1234.5
  // gives "1.2345e+03", which becomes d "12345" and dp 4.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  out.dp = exp + 1;
  return out;
}

std::string FormatE(const Digits& g) {
  std::string s = g.neg ? "-" : "";
  s += g.d[0];
  if (g.d.size() > 1) {
    s += '.';
    s.append(g.d, 1);
  }
  int exp = (g.d == "0") ? 0 : g.dp - 1;
  s += 'e';
  s += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

std::string FormatF(const Digits& g) {
  std::string s = g.neg ? "-" : "";
  int nd = static_cast<int>(g.d.size());
  if (g.d == "0") return s + "0";
  // A value below 1 needs leading zeros: 0.00012 has d "12" and dp -3, giving "0.00012".
  if (g.dp <= 0) {
    s += "0.";
    s.append(static_cast<size_t>(-g.dp), '0');
    s += g.d;
  } else if (g.dp >= nd) {
    s += g.d;
    s.append(static_cast<size_t>(g.dp - nd), '0');
  } else {
    s.append(g.d, 0, static_cast<size_t>(g.dp));
    s += '.';
    s.append(g.d, static_cast<size_t>(g.dp));
  }
  return s;
}

}  // namespace

std::string FormatFloat(double v, char fmt) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Digits g = ShortestDigits(v);
  if (fmt == 'e') return FormatE(g);
  if (fmt == 'f') return FormatF(g);
  int exp = (g.d == "0") ? 0 : g.dp - 1;
  // For example, 1e6 has exponent 6 and prints "1e+06", while 123456 prints plainly.
  if (exp < -4 || exp >= 6) return FormatE(g);
  return FormatF(g);
}

std::string JsonNumber(double v) {
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(v, 'e');
    size_t n = s.size();
    // "1e-07" becomes "1e-7"; positive exponents such as "1e+21" keep their sign and both digits.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    return s;
  }
  return FormatFloat(v, 'f');
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." pops a real element. With nothing to pop, a relative path keeps it ("../a/.." gives
      // "..") and a rooted one drops it ("/.." gives "/").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace korvald::zelt::util
