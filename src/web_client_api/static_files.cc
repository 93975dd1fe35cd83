#include "web_client_api/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "Velkorn/Util/is_exists_file.h"
#include "Velkorn/Util/path_validator/path_validator.h"

namespace korvald::web_client_api {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

std::string ContentType(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".js", "text/javascript"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".webp", "image/webp"},
  };
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it != types.end() ? it->second : "application/octet-stream";
}

// Reads a regular file (never a device, pipe or symlink).
bool ReadFile(const fs::path& p, std::string& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  out.clear();
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// The entry with its symlinks resolved, when that lies inside the resolved client folder.
std::optional<fs::path> Inside(const fs::path& entry, const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::canonical(entry, ec);
  if (ec) return std::nullopt;
  if (!path_validator::IsWithin(resolved, folder)) return std::nullopt;
  return resolved;
}

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void NotFound(http::response<http::string_body>& res) {
  res.result(http::status::not_found);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "404 page not found\n";
}

}  // namespace

void ServeStatic(const std::string& client_folder, const std::string& segment,
                 http::response<http::string_body>& res) {
  std::error_code ec;
  const fs::path folder = fs::canonical(client_folder, ec);
  if (ec) {
    NotFound(res);
    return;
  }
  fs::path target = folder / "index.html";
  if (!segment.empty() && segment != "." && segment != ".." &&
      segment.find('/') == std::string::npos && segment.find('\0') == std::string::npos) {
    auto exists = util::IsExistsFile(client_folder + segment);
    if (exists && *exists) {
      if (auto inside = Inside(folder / segment, folder)) target = *inside;
    }
  }
  if (auto inside = Inside(target, folder)) {
    target = *inside;
  } else {
    NotFound(res);
    return;
  }
  if (fs::is_directory(target, ec)) {
    fs::path index = target / "index.html";
    auto inner = Inside(index, folder);
    if (inner && fs::is_regular_file(*inner, ec)) {
      target = *inner;
    } else {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(target, ec)) {
        std::string name = e.path().filename().string();
        if (e.is_directory(ec)) name += "/";
        names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      std::string body = "<pre>\n";
      for (const auto& n : names)
        body += "<a href=\"" + HtmlEscape(n) + "\">" + HtmlEscape(n) + "</a>\n";
      body += "</pre>\n";
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = std::move(body);
      return;
    }
  }
  std::string body;
  if (!ReadFile(target, body)) {
    NotFound(res);
    return;
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, ContentType(target));
  res.body() = std::move(body);
}

}  // namespace korvald::web_client_api
