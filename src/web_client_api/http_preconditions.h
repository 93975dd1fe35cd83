// Conditional requests on a file: its validators (a strong entity tag made from its size and
// modification time, and its modification time as an HTTP date) and the evaluation of the
// conditional fields of a GET or HEAD request against them, in this order:
//
//   If-Match             none of the listed tags equals the file's (strong comparison; "*"
//                        matches any file): 412.
//   If-Unmodified-Since  (only without If-Match) the file changed after the date: 412.
//   If-None-Match        one of the listed tags equals the file's (weak comparison; "*"
//                        matches): 304.
//   If-Modified-Since    (only without If-None-Match) the file did not change after the date:
//                        304.
//
// A date that is not an HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms) makes
// its field count as absent. Times compare in whole seconds. If-Range holds when its tag equals
// the file's (strong comparison) or its date is exactly the file's modification time.
//
// Thread-safety: pure functions.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvald::web_client_api {

struct ValidatorsT {
  std::string etag;      // quoted, strong
  int64_t modified = 0;  // Unix seconds
};

ValidatorsT FileValidators(uint64_t size, int64_t mtime_sec, int64_t mtime_nsec);

enum class PreconditionT { kProceed, kNotModified, kFailed };

PreconditionT EvaluatePreconditions(const boost::beast::http::fields& req, const ValidatorsT& v);

bool IfRangeHolds(std::string_view if_range, const ValidatorsT& v);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(int64_t unix_seconds);
// Any of the three HTTP date forms; none for anything else.
std::optional<int64_t> ParseHttpDate(std::string_view s);

}  // namespace korvald::web_client_api
