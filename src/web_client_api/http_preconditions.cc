/*
 * Evaluates HTTP conditional request headers against a file's validators, an entity tag plus the
 * modification second, and parses and formats HTTP dates. Tags scans an entity-tag list, ListField
 * joins repeated header lines into one list, and AnyMatches compares them strongly or weakly.
 * EvaluatePreconditions applies If-Match or If-Unmodified-Since first, then If-None-Match or
 * If-Modified-Since. ParseHttpDate reads three date forms through the Scan cursor, which records a
 * failure in `ok` and lets the remaining steps run harmlessly.
 */
#include "web_client_api/http_preconditions.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace korvald::web_client_api {

namespace http = boost::beast::http;

namespace {

// Index order matches tm_wday (0 is Sunday) and tm_mon (0 is January), as filled by gmtime_r and
// as returned by Scan::Month.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TagT {
  bool weak = false;
  // Views the header text, so it is valid only while that string lives; in AnyMatches the joined
  // list outlives the loop.
  std::string_view opaque;  // with its quotes
};

// The entity tags of a list field ("*" is returned as the opaque tag "*"); parsing stops at the
// first element that is not a tag.
std::vector<TagT> Tags(std::string_view s) {
  std::vector<TagT> out;
  for (;;) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) {
      s.remove_prefix(1);
    }
    if (s.empty()) return out;
    if (s.front() == '*') {
      out.push_back({false, "*"});
      s.remove_prefix(1);
      continue;
    }
    TagT t;
    if (s.substr(0, 2) == "W/") {
      t.weak = true;
      s.remove_prefix(2);
    }
    // Parsing stops at the first element that is not a tag: `"a", foo, "b"` yields only "a".
    if (s.empty() || s.front() != '"') return out;
    const size_t close = s.find('"', 1);
    if (close == std::string_view::npos) return out;
    // The closing quote is searched from index 1, and both quotes are kept, so W/"x" gives a weak
    // tag with opaque "x" in quotes.
    t.opaque = s.substr(0, close + 1);
    s.remove_prefix(close + 1);
    out.push_back(t);
  }
}

// Every line of a list field, joined.
std::string ListField(const http::fields& req, http::field f) {
  std::string out;
  auto range = req.equal_range(f);
  for (auto it = range.first; it != range.second; ++it) {
    // Repeated header lines are joined with ", " so that Tags sees a single list.
    if (!out.empty()) out += ", ";
    out.append(it->value().data(), it->value().size());
  }
  return out;
}

bool AnyMatches(const std::string& list, const ValidatorsT& v, bool strong) {
  for (const TagT& t : Tags(list)) {
    if (t.opaque == "*") return true;
    // The strong compare used for If-Match skips weak tags. The weak compare ignores the W/ flag
    // and compares only the quoted text.
    if (strong && t.weak) continue;
    if (t.opaque == v.etag) return true;
  }
  return false;
}

std::optional<int64_t> DateField(const http::fields& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return ParseHttpDate(std::string_view(it->value().data(), it->value().size()));
}

// A cursor over a date text.
struct Scan {
  std::string_view s;
  bool ok = true;
  // On a mismatch it sets ok to false and consumes nothing.
  void Lit(std::string_view lit) {
    if (ok && s.substr(0, lit.size()) == lit) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  void Letters() {
    size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) ++n;
    // Requires at least three letters for the day name but does not check which day it is.
    if (n < 3) ok = false;
    s.remove_prefix(n);
  }
  int Digits(size_t n) {
    int v = 0;
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      // A non-digit is still consumed and added in; only ok is cleared, so the value is discarded
      // later.
      if (s[i] < '0' || s[i] > '9') ok = false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  int Month() {
    for (int m = 0; m < 12; ++m) {
      // The comparison is case-sensitive, so "nov" is not a month.
      if (ok && s.substr(0, 3) == kMonths[m]) {
        s.remove_prefix(3);
        return m;
      }
    }
    ok = false;
    return 0;
  }
  void Time(std::tm& t) {
    t.tm_hour = Digits(2);
    Lit(":");
    t.tm_min = Digits(2);
    Lit(":");
    t.tm_sec = Digits(2);
  }
};

}  // namespace

ValidatorsT FileValidators(uint64_t size, int64_t mtime_sec, int64_t mtime_nsec) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime_sec * 1000000000 + mtime_nsec));
  return ValidatorsT{tag, mtime_sec};
}

PreconditionT EvaluatePreconditions(const http::fields& req, const ValidatorsT& v) {
  // If-Unmodified-Since is read only when no If-Match line exists, and a failure here returns
  // before the not-modified checks run.
  if (req.count(http::field::if_match) > 0) {
    if (!AnyMatches(ListField(req, http::field::if_match), v, true)) return PreconditionT::kFailed;
  } else if (auto since = DateField(req, http::field::if_unmodified_since)) {
    // The comparison is in whole seconds, since HTTP dates carry no fraction; an unparsable date
    // counts as absent.
    if (v.modified > *since) return PreconditionT::kFailed;
  }
  if (req.count(http::field::if_none_match) > 0) {
    if (AnyMatches(ListField(req, http::field::if_none_match), v, false)) {
      return PreconditionT::kNotModified;
    }
  } else if (auto since = DateField(req, http::field::if_modified_since)) {
    // Not modified when the file's second is at or before the given date.
    if (v.modified <= *since) return PreconditionT::kNotModified;
  }
  return PreconditionT::kProceed;
}

bool IfRangeHolds(std::string_view if_range, const ValidatorsT& v) {
  if (!if_range.empty() && (if_range.front() == '"' || if_range.substr(0, 2) == "W/")) {
    // A tag form is compared as exact text with v.etag, without any weak matching.
    return if_range == v.etag;
  }
  auto date = ParseHttpDate(if_range);
  // A date must equal the modification second exactly; an unparsable value makes the condition
  // fail.
  return date && *date == v.modified;
}

std::string FormatHttpDate(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm u{};
  gmtime_r(&t, &u);
  char out[40];
  // 0, for example, gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[u.tm_wday], u.tm_mday,
                kMonths[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view s) {
  std::tm t{};
  Scan c{s};
  c.Letters();
  // A comma after the day name marks one of the two comma forms; its absence selects the asctime
  // form.
  if (c.ok && !c.s.empty() && c.s.front() == ',') {
    c.Lit(", ");
    t.tm_mday = c.Digits(2);
    if (c.ok && !c.s.empty() && c.s.front() == '-') {  // Sunday, 06-Nov-94 08:49:37 GMT
      c.Lit("-");
      t.tm_mon = c.Month();
      c.Lit("-");
      int year = c.Digits(2);
      // A two-digit year more than 50 years ahead is the latest past year with those digits.
      std::time_t now = std::time(nullptr);
      std::tm n{};
      gmtime_r(&now, &n);
      const int this_year = n.tm_year + 1900;
      year += this_year / 100 * 100;
      // If the current year is 2025, "94" becomes 2094, which is over 2075, so it is 1994; "30"
      // stays 2030.
      if (year > this_year + 50) year -= 100;
      t.tm_year = year - 1900;
    } else {  // Sun, 06 Nov 1994 08:49:37 GMT
      c.Lit(" ");
      t.tm_mon = c.Month();
      c.Lit(" ");
      t.tm_year = c.Digits(4) - 1900;
    }
    c.Lit(" ");
    c.Time(t);
    c.Lit(" GMT");
  } else {  // Sun Nov  6 08:49:37 1994
    c.Lit(" ");
    t.tm_mon = c.Month();
    c.Lit(" ");
    // asctime pads a one-digit day with a space, as in "Nov  6".
    if (c.ok && !c.s.empty() && c.s.front() == ' ') {
      c.Lit(" ");
      t.tm_mday = c.Digits(1);
    } else {
      t.tm_mday = c.Digits(2);
    }
    c.Lit(" ");
    c.Time(t);
    c.Lit(" ");
    t.tm_year = c.Digits(4) - 1900;
  }
  // Leftover text or an out-of-range field rejects the date; tm_sec may be 60 to allow a leap
  // second.
  if (!c.ok || !c.s.empty() || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, so the local time zone plays no part.
  return static_cast<int64_t>(::timegm(&t));
}

}  // namespace korvald::web_client_api
