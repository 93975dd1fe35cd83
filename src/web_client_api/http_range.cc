/*
 * Reads a Range field against a representation of `size` bytes. After a case-insensitive "bytes"
 * unit, each comma-separated spec is parsed in turn, and any malformed spec makes the whole field
 * ignored. The answer is a part only when exactly one spec starts inside the representation.
 */
#include "web_client_api/http_range.h"

#include <boost/beast/core/string.hpp>
#include <limits>
#include <optional>

#include "web_client_api/http_common.h"

namespace korvald::web_client_api {

namespace {

// Decimal digits, saturating at the largest value (a position beyond any file stays beyond it).
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Saturates instead of wrapping: once v*10+d would pass the maximum, v stays at the maximum
    // for every later digit, so such a position is never below size.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<uint64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  return v;
}

}  // namespace

RangeAnswerT SelectRange(std::string_view field, uint64_t size) {
  const RangeAnswerT whole;
  const size_t eq = field.find('=');
  if (eq == std::string_view::npos || !boost::beast::iequals(field.substr(0, eq), "bytes")) {
    return whole;
  }
  std::string_view set = field.substr(eq + 1);
  size_t specs = 0, satisfiable = 0;
  RangeAnswerT part{RangeAnswerT::kPart};
  for (;;) {
    const size_t comma = set.find(',');
    const std::string_view spec = TrimOws(set.substr(0, comma));
    if (!spec.empty()) {  // empty list elements are allowed
      ++specs;
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return whole;
      const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
      if (a.empty()) {  // the last n bytes
        auto n = Number(b);
        if (!n) return whole;
        if (*n > 0 && size > 0) {
          ++satisfiable;
          // A suffix of 0 bytes, or an empty file, is unsatisfiable. With size 1000, "-20" gives
          // 980-999 and "-5000" gives 0-999.
          part.first = *n >= size ? 0 : size - *n;
          part.last = size - 1;
        }
      } else {
        auto first = Number(a);
        if (!first) return whole;
        std::optional<uint64_t> last;
        if (!b.empty()) {
          last = Number(b);
          if (!last || *last < *first) return whole;
        }
        if (*first < size) {
          ++satisfiable;
          part.first = *first;
          // With size 1000, "500-" gives 500-999 and "0-5000" is clamped to 0-999. Size 0 never
          // gets here, so size - 1 cannot wrap.
          part.last = last && *last < size - 1 ? *last : size - 1;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (specs == 0) return whole;
  if (satisfiable == 0) return RangeAnswerT{RangeAnswerT::kUnsatisfiable};
  return satisfiable == 1 ? part : whole;
}

}  // namespace korvald::web_client_api
