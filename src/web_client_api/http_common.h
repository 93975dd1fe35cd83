// Pieces of the HTTP side shared by its handlers: the cross-origin headers every handled reply
// carries, the query and path decoding, and the path cleaning that precedes routing.
//
// Thread-safety: pure functions.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "web_client_api/login.h"

namespace korvald::web_client_api {

template <typename Body>
void SetupResponse(boost::beast::http::response<Body>& res) {
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
  res.set("Access-Control-Allow-Headers",
          "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
}

// Percent-decoding; with `plus_space` a "+" is a blank (query form). None for a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_space);
// The first value of every key of a query text ("a=1&b=&c"); pairs that do not decode are skipped.
QueryT ParseQuery(std::string_view query);
// The clean form of a request path: "/" prefixed, no "." or ".." elements, no doubled slashes,
// a trailing slash kept (except on the root alone, which is "/").
std::string CleanRequestPath(std::string_view path);

}  // namespace korvald::web_client_api
