/*
 * Decides what becomes of an HTTP request head before routing. RefuseHead applies the request-line
 * size, Host and Transfer-Encoding rules, RefuseFailedRead maps a parser failure to the status to
 * answer with, ReadTarget splits the target into path and query, and ExpectsContinue reads the
 * Expect field. The character-class helpers, ValidRegName and ValidIpLiteral serve ValidHost,
 * which both RefuseHead and the absolute target form use. Every function is stateless and only
 * reads the parsed header.
 */
#include "web_client_api/request_head.h"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "web_client_api/http_server.h"

namespace korvald::web_client_api {

namespace http = boost::beast::http;

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name: unreserved, percent-escapes and sub-delims (an IPv4 address is one as well).
bool ValidRegName(std::string_view s) {
  // An empty name passes this loop, so an empty Host value is accepted as a host.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A '%' needs two hex digits after it: in "a%4" i + 2 equals the size and the name fails;
      // "a%41" passes and i += 2 skips the digits.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(s[i]) && !IsSubDelim(s[i])) {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": an IPv6 address or "v" HEXDIG+ "." (unreserved / sub-delims / ":")+.
bool ValidIpLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    // The future form needs at least one hex digit between the 'v' and the dot (hence dot >= 2)
    // and at least one character after the dot: "v1.x" passes, "v.x" and "v1." fail.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!IsHex(s[i])) return false;
    }
    for (size_t i = dot + 1; i < s.size(); ++i) {
      if (!IsUnreserved(s[i]) && !IsSubDelim(s[i]) && s[i] != ':') return false;
    }
    return true;
  }
  if (s.find('%') != std::string_view::npos) return false;  // no zone in a Host field
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(s), ec);
  return !ec;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// RFC 9112 6.3: a body is framed by chunked only when chunked is the last coding and comes once;
// any other list of codings leaves its length to the reader's guess (a proxy in front may guess
// otherwise: the ground of request smuggling). HTTP/1.0 has no transfer codings at all.
bool FramingUnclear(const http::request_header<>& req) {
  bool any = false, chunked_last = false;
  int chunked = 0;
  // Several Transfer-Encoding fields are read as one list in their order, so "gzip" in one field
  // and "chunked" in a later one still end in chunked.
  const auto [first, last] = req.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      coding = coding.substr(0, coding.find(';'));  // its parameters
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (coding.empty()) continue;  // an empty element of the list
      any = true;
      // Each coding overwrites chunked_last, so only the last non-empty one decides: "chunked,
      // gzip" ends false and is refused.
      chunked_last = boost::beast::iequals(coding, "chunked");
      if (chunked_last) ++chunked;
    }
  }
  if (!any) return false;
  // With no coding at all nothing here is unclear; otherwise HTTP/1.0, a last coding other than
  // chunked, or chunked more than once is refused.
  return req.version() < 11 || !chunked_last || chunked > 1;
}

}  // namespace

// The version is always eight characters, so "GET /a HTTP/1.1" gives 3 + 1 + 2 + 1 + 8 = 15.
size_t RequestLineSize(const http::request_header<>& req) {
  // method SP target SP "HTTP/" DIGIT "." DIGIT
  return req.method_string().size() + 1 + req.target().size() + 1 + 8;
}

bool ValidHost(std::string_view host) {
  std::string_view port;
  // A bracketed literal may be followed only by nothing or by ':' and a port: "[::1]x" fails.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !ValidIpLiteral(host.substr(1, close - 1))) return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    port = rest.substr(1);
  } else {
    // The name ends at the first colon, so an unbracketed IPv6 address fails: "::1" leaves ":1" as
    // its port, which is not all digits.
    const size_t colon = host.find(':');
    if (!ValidRegName(host.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    port = host.substr(colon + 1);
  }
  // An empty port passes AllDigits, so "host:" is accepted; the port's value is not range-checked.
  return AllDigits(port);
}

std::optional<http::status> RefuseHead(const http::request_header<>& req) {
  // The checks run in this order, so an oversized request line gives 414 even when the Host field
  // is also wrong.
  if (RequestLineSize(req) > kMaxRequestLineBytes) return http::status::uri_too_long;
  const size_t hosts = req.count(http::field::host);
  // HTTP/1.0 may omit Host, but more than one Host field is refused in any version.
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return http::status::bad_request;
  if (FramingUnclear(req)) return http::status::bad_request;
  if (hosts == 1) {
    auto value = req[http::field::host];
    if (!ValidHost(std::string_view(value.data(), value.size()))) return http::status::bad_request;
  }
  return std::nullopt;
}

std::optional<http::status> RefuseFailedRead(const boost::beast::error_code& ec,
                                             std::optional<size_t> request_line) {
  // Only errors of Beast's HTTP category are mapped; the category is taken from a sample code of
  // it for the comparison.
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
    return std::nullopt;  // the socket failed, or the time ran out
  }
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return std::nullopt;  // the peer has gone (or stopped sending)
    case http::error::header_limit:
      // When the parser had not read the whole request line, or that line is over the limit, the
      // head limit was hit inside the line, so 414; otherwise 431.
      return !request_line || *request_line > kMaxRequestLineBytes
                 ? http::status::uri_too_long
                 : http::status::request_header_fields_too_large;
    case http::error::body_limit:
      return http::status::payload_too_large;
    default:
      return http::status::bad_request;
  }
}

tl::expected<RequestTargetT, http::status> ReadTarget(const http::request_header<>& req) {
  std::string_view target(req.target().data(), req.target().size());
  RequestTargetT out;
  if (target == "*") {
    if (req.method() != http::verb::options) return tl::unexpected(http::status::bad_request);
    out.asterisk = true;
    return out;
  }
  if (target.empty() || target[0] != '/') {
    // Absolute form: the scheme, "//", the authority, then the path.
    const size_t colon = target.find(':');
    if (colon == std::string_view::npos) return tl::unexpected(http::status::bad_request);
    std::string_view scheme = target.substr(0, colon);
    if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https")) {
      return tl::unexpected(http::status::bad_request);
    }
    std::string_view rest = target.substr(colon + 1);
    // Without the two slashes, as in "http:host/", the target is refused.
    if (rest.substr(0, 2) != "//") return tl::unexpected(http::status::bad_request);
    rest.remove_prefix(2);
    const size_t path_at = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_at);
    // An empty authority, one starting with a port, or one with userinfo ('@') is refused; a valid
    // authority is discarded and only its path is served.
    if (authority.empty() || authority[0] == ':' || authority.find('@') != std::string_view::npos ||
        !ValidHost(authority)) {
      return tl::unexpected(http::status::bad_request);
    }
    target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  }
  const size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (out.path.empty()) out.path = "/";
  // The query keeps everything after the first '?', later '?' characters included.
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  return out;
}

bool ExpectsContinue(const http::request_header<>& req) {
  // Below HTTP/1.1 Expect is ignored; only the first Expect field is read, compared without regard
  // to letter case.
  if (req.version() < 11) return false;
  auto it = req.find(http::field::expect);
  return it != req.end() && boost::beast::iequals(it->value(), "100-continue");
}

}  // namespace korvald::web_client_api
