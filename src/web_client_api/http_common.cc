#include "web_client_api/http_common.h"

#include "Plenvar/util/go_format.h"

namespace korvald::web_client_api {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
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

QueryT ParseQuery(std::string_view query) {
  QueryT out;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find_first_of("&"));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    std::string_view k = pair.substr(0, pair.find('='));
    std::string_view v = k.size() < pair.size() ? pair.substr(k.size() + 1) : std::string_view();
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    if (!key || !value) continue;
    out.emplace(std::move(*key), std::move(*value));  // the first value stays
  }
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p[0] != '/') p = "/" + p;
  std::string clean = zelt::util::CleanPath(p);
  if (p.size() > 1 && p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace korvald::web_client_api
