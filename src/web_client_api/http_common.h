// Pieces of the HTTP side shared by its handlers: the cross-origin headers every handled reply
// carries, the query and path decoding, the path cleaning that precedes routing, and the deadline
// of every write to a client.
//
// Thread-safety: pure functions.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_client_api/login.h"

namespace korvald::web_client_api {

// Every write to a client (an HTTP reply, a refusal, the upgrade's answer, a websocket frame) ends
// within this or closes the connection, so that a client that does not read holds nothing.
inline constexpr std::chrono::seconds kWriteDeadline{10};

template <typename Body>
void SetupResponse(boost::beast::http::response<Body>& res) {
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
  res.set("Access-Control-Allow-Headers",
          "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
}

// A plain-text reply "<code> <reason>" that ends the connection, in HTTP/1.1, length set.
boost::beast::http::response<boost::beast::http::string_body> StatusReply(
    boost::beast::http::status status);

// `s` without the blanks and tabs (optional white space) at its ends.
std::string_view TrimOws(std::string_view s);

// Percent-decoding; with `plus_space` a "+" is a blank (query form). None for a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_space);
// The first value of every key of a query text ("a=1&b=&c"); pairs that do not decode are skipped.
QueryT ParseQuery(std::string_view query);
// A raw request path with the escapes of unreserved characters (letters, digits, "-", ".", "_",
// "~") decoded and every other escape kept, so that "%2E%2E" is cleaned like ".." while "%2F"
// stays inside its segment. None for a bad escape.
std::optional<std::string> DecodeUnreserved(std::string_view path);
// The segments of a clean raw path ("/a/b%2Fc" gives "a", "b/c"), each percent-decoded on its
// own. None for a bad escape.
std::optional<std::vector<std::string>> PathSegments(std::string_view clean);
// The clean form of a request path: "/" prefixed, no "." or ".." elements, no doubled slashes,
// a trailing slash kept (except on the root alone, which is "/").
std::string CleanRequestPath(std::string_view path);

}  // namespace korvald::web_client_api
