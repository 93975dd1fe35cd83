/*
 * Serves the web client's files from one folder for a single HTTP request. ServeStatic resolves
 * the folder and picks either the named top-level entry or index.html. It keeps a target only when
 * the target's resolved path lies inside the folder. A directory is served by its own index.html
 * or by a listing, and a file goes to ServeFile. ServeFile takes size, modification time and bytes
 * from one descriptor, sets ETag and Last-Modified, applies the conditional headers, chooses the
 * whole file or a range, and reads exactly those bytes. A missing, unreadable or outside target
 * gets a plain 404.
 */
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
#include "web_client_api/http_preconditions.h"
#include "web_client_api/http_range.h"

namespace korvald::web_client_api {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// The extension is lowercased, so "APP.JS" finds ".js" and gets text/javascript. An unknown or
// missing extension gets application/octet-stream.
std::string ContentType(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".map", "application/json"},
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

// A regular file opened for reading (never a device, pipe or symlink), closed with the value.
struct OpenFile {
  int fd = -1;
  struct stat st {};
  explicit OpenFile(const fs::path& p) {
    // O_NOFOLLOW makes the open fail on a final symlink. O_NONBLOCK keeps the open of a FIFO from
    // blocking before the regular-file check rejects it.
    fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Anything but a regular file is closed at once and fd is left at -1, which callers treat as
    // not found.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
  }
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  // Copying is deleted so that exactly one destructor closes the descriptor.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Exactly `len` bytes from `offset` (false when the file ends early or a read fails).
  bool Read(uint64_t offset, uint64_t len, std::string& out) const {
    // The string is sized up front and filled in place, and pread leaves the descriptor's offset
    // untouched.
    out.resize(len);
    uint64_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
      // EINTR is retried. A zero return means the file ended before offset plus len, and any other
      // error fails the read.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<uint64_t>(n);
    }
    return true;
  }
};

// The entry with its symlinks resolved, when that lies inside the resolved client folder.
std::optional<fs::path> Inside(const fs::path& entry, const fs::path& folder) {
  std::error_code ec;
  // canonical resolves symlinks and ".." and fails for a path that does not exist, so a missing
  // entry also gives nullopt.
  fs::path resolved = fs::canonical(entry, ec);
  if (ec) return std::nullopt;
  if (!path_validator::IsWithin(resolved, folder)) return std::nullopt;
  return resolved;
}

// Escapes the five HTML-special characters so that a listed name stays within the href attribute
// and the element text.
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

// Answers `req` with the regular file `p`: its validators, the conditions, the range.
void ServeFile(const fs::path& p, const http::request<http::string_body>& req,
               http::response<http::string_body>& res) {
  OpenFile file(p);
  if (file.fd < 0) {
    NotFound(res);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(file.st.st_size);
  // Validators come from the open descriptor's fstat, so they describe the file whose bytes are
  // sent.
  const ValidatorsT v = FileValidators(size, file.st.st_mtim.tv_sec, file.st.st_mtim.tv_nsec);
  res.set(http::field::etag, v.etag);
  res.set(http::field::last_modified, FormatHttpDate(v.modified));
  // Conditions are judged before any range. A 304 carries only the validators, and a 412 carries
  // the validators with a short text body.
  switch (EvaluatePreconditions(req, v)) {
    case PreconditionT::kNotModified:
      res.result(http::status::not_modified);
      return;
    case PreconditionT::kFailed:
      res.result(http::status::precondition_failed);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "412 precondition failed\n";
      return;
    case PreconditionT::kProceed:
      break;
  }
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::content_type, ContentType(p));
  RangeAnswerT part;
  auto range = req.find(http::field::range);
  auto if_range = req.find(http::field::if_range);
  // A Range header counts only on GET. An If-Range that does not hold leaves part at its
  // default-constructed value.
  if (req.method() == http::verb::get && range != req.end() &&
      (if_range == req.end() ||
       IfRangeHolds(std::string_view(if_range->value().data(), if_range->value().size()), v))) {
    part = SelectRange(std::string_view(range->value().data(), range->value().size()), size);
  }
  switch (part.kind) {
    case RangeAnswerT::kUnsatisfiable:
      res.result(http::status::range_not_satisfiable);
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "416 requested range not satisfiable\n";
      return;
    case RangeAnswerT::kPart:
      res.result(http::status::partial_content);
      res.set(http::field::content_range, "bytes " + std::to_string(part.first) + "-" +
                                              std::to_string(part.last) + "/" +
                                              std::to_string(size));
      break;
    case RangeAnswerT::kWhole:
      res.result(http::status::ok);
      part.first = 0;
      part.last = size - 1;  // wraps for an empty file: no bytes below
      break;
  }
  // Example: bytes 10-19 of a 100-byte file give first 10, last 19 and len 10. For an empty file
  // len is 0, whatever last wrapped to.
  const uint64_t len = size == 0 ? 0 : part.last - part.first + 1;
  // A short read removes the validator and range headers set above, so the 404 does not describe
  // bytes it failed to send.
  if (!file.Read(part.first, len, res.body())) {
    for (auto f : {http::field::etag, http::field::last_modified, http::field::accept_ranges,
                   http::field::content_range}) {
      res.erase(f);
    }
    NotFound(res);
  }
}

}  // namespace

void ServeStatic(const std::string& client_folder, const std::string& segment,
                 const http::request<http::string_body>& req,
                 http::response<http::string_body>& res) {
  std::error_code ec;
  // The folder is resolved once, so every Inside check compares against its canonical form.
  const fs::path folder = fs::canonical(client_folder, ec);
  if (ec) {
    NotFound(res);
    return;
  }
  fs::path target = folder / "index.html";
  // Only a single path component is looked up. An empty segment, ".", "..", or any text holding a
  // slash or NUL falls back to index.html.
  if (!segment.empty() && segment != "." && segment != ".." &&
      segment.find('/') == std::string::npos && segment.find('\0') == std::string::npos) {
    auto exists = util::IsExistsFile(client_folder + segment);
    if (exists && *exists) {
      // A segment that resolves outside the folder keeps index.html as the target instead of
      // failing.
      if (auto inside = Inside(folder / segment, folder)) target = *inside;
    }
  }
  // The chosen target is resolved and checked again, so a missing or outside index.html ends in
  // 404.
  if (auto inside = Inside(target, folder)) {
    target = *inside;
  } else {
    NotFound(res);
    return;
  }
  // A directory is served by its own index.html when that is a regular file inside the folder.
  // Otherwise it gets a sorted listing in which directories end with a slash.
  if (fs::is_directory(target, ec)) {
    fs::path index = target / "index.html";
    auto inner = Inside(index, folder);
    if (inner && fs::is_regular_file(*inner, ec)) {
      target = *inner;
    } else {
      std::vector<std::string> names;
      // An error opening the directory leaves the iterator at its end, so the listing is empty.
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
  // Anything that is not a directory reaches ServeFile, where OpenFile turns a non-regular file
  // into a 404.
  ServeFile(target, req, res);
}

}  // namespace korvald::web_client_api
