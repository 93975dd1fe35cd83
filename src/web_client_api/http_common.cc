/*
 * Implements the HTTP helpers: status replies, trimming, three kinds of percent-decoding, query
 * parsing and path cleaning. DecodeUnreserved keeps every escape except those of unreserved
 * characters. PathSegments then splits on "/" before decoding each segment, so a kept "%2F" ends
 * up inside one segment instead of splitting it.
 */
#include "web_client_api/http_common.h"

#include "Plenvar/util/go_format.h"

namespace korvald::web_client_api {

namespace {

// Accepts both letter cases; any other character gives -1, which callers treat as a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

boost::beast::http::response<boost::beast::http::string_body> StatusReply(
    boost::beast::http::status status) {
  namespace http = boost::beast::http;
  // Beast encodes the version as major*10+minor, so 11 is HTTP/1.1.
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // Status 404, for example, gives the body "404 Not Found".
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(http::obsolete_reason(status));
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow "%": "%4" at the end, or a lone trailing "%", fails the whole
      // decode.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2f" gives hi 2 and lo 15, which is 47, the "/" character.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> DecodeUnreserved(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = HexValue(path[i + 1]), lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      // The escape is copied as written, case included: "%2f" stays "%2f", while "%41" becomes
      // "A".
      out.append(path.substr(i, 3));
    }
    i += 2;
  }
  return out;
}

std::optional<std::vector<std::string>> PathSegments(std::string_view clean) {
  // Only one leading slash is dropped. "/" and "" each yield one empty segment, and "/a/" yields
  // "a" and "".
  if (!clean.empty() && clean[0] == '/') clean.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
    const size_t slash = clean.find('/');
    auto segment = Unescape(clean.substr(0, slash), false);
    if (!segment) return std::nullopt;
    out.push_back(std::move(*segment));
    if (slash == std::string_view::npos) return out;
    clean.remove_prefix(slash + 1);
  }
}

QueryT ParseQuery(std::string_view query) {
  QueryT out;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find_first_of("&"));
    // The min lets the last pair, which has no "&" after it, empty the query without overrunning
    // it.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    std::string_view k = pair.substr(0, pair.find('='));
    // "c" with no "=" and "b=" both get an empty value.
    std::string_view v = k.size() < pair.size() ? pair.substr(k.size() + 1) : std::string_view();
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    // A pair with a bad escape in its key or value is skipped without any error.
    if (!key || !value) continue;
    // emplace leaves an existing key untouched, so "a=1&a=2" keeps "1".
    out.emplace(std::move(*key), std::move(*value));  // the first value stays
  }
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  // A relative path such as "a/b" becomes "/a/b" before cleaning.
  if (p[0] != '/') p = "/" + p;
  std::string clean = zelt::util::CleanPath(p);
  // If the input ended in "/" and its cleaned form is not the root, one slash is appended again.
  if (p.size() > 1 && p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace korvald::web_client_api
