// What the HTTP server makes of a request's head before it routes the request: the checks that
// refuse a malformed or oversized one, the status a failed read is answered with, and the form
// of the request target.
//
// A head is refused with 400 when an HTTP/1.1 request has no Host field, when it has more than
// one, or when its value is not a host (a registered name, an IPv4 address or a bracketed IPv6
// or future literal) with an optional decimal port; when it has a Transfer-Encoding whose codings
// do not end in one "chunked", or any Transfer-Encoding in HTTP/1.0 (RFC 9112 6.3: the length of
// its body is unclear, the connection closes); with 414 when the request line (method,
// target and version) is longer than kMaxRequestLineBytes. A read that the parser ends is
// answered as well: 414 when no line end came within kMaxRequestLineBytes, 431 for any other
// head over kMaxHeadBytes, 413 for a body over kMaxBodyBytes, 400 for any other malformed
// message; a read that ends because the peer went or the time ran out gets no answer.
//
// Targets: origin form ("/path?query"), absolute form ("http://host/path?query", scheme in any
// letter case: served as its path, "/" when empty) and, for OPTIONS only, the asterisk "*".
// Anything else is refused with 400.
//
// Thread-safety: pure functions.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace korvald::web_client_api {

struct RequestTargetT {
  bool asterisk = false;  // "OPTIONS *"
  std::string path;       // as sent (escapes kept), "/" first; empty for the asterisk
  std::string query;      // as sent, without its "?"
};

// The status that refuses the parsed head `req`, if any.
std::optional<boost::beast::http::status> RefuseHead(
    const boost::beast::http::request_header<>& req);

// The status a read that failed with `ec` is answered with; none when nothing is to be sent.
// `request_line` is the length of the request line when the parser has read it whole.
std::optional<boost::beast::http::status> RefuseFailedRead(const boost::beast::error_code& ec,
                                                           std::optional<size_t> request_line);
// The length of the request line of `req` (method SP target SP version).
size_t RequestLineSize(const boost::beast::http::request_header<>& req);

// The form of the target of `req`, or the status that refuses it.
tl::expected<RequestTargetT, boost::beast::http::status> ReadTarget(
    const boost::beast::http::request_header<>& req);

// True when `req` asks for "100 Continue" before it sends its body (HTTP/1.1 and later).
bool ExpectsContinue(const boost::beast::http::request_header<>& req);

// True for a valid Host field value: uri-host [":" port].
bool ValidHost(std::string_view host);

}  // namespace korvald::web_client_api
