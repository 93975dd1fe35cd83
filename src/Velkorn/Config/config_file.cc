/*
 * Reads the configuration file, decodes it strictly, fills in the paths the file does not hold,
 * applies two load defaults and checks every setting before storing the record in Cfg. The path
 * helpers work lexically, and I/O failures and refused settings come back as errors. Cfg is reset
 * only once every step has passed.
 */
#include "Velkorn/Config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Velkorn/Config/cfg_json.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Config/setting_checks.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "Velkorn/logger/logger.h"

namespace korvald::config {
namespace {

namespace fs = std::filesystem;
using cust_error::Error;
using cust_error::Fail;

std::string OsError(const char* op, const std::string& path, int err) {
  // strerror's text with its first letter lowered, so a missing file reads "open cfg.json: no such
  // file or directory".
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return std::string(op) + " " + path + ": " + reason;
}

// Lexical cleaning: no "." elements, ".." folded, no doubled or final separator, "." for empty.
std::string CleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string Absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p.empty() ? fs::path(".") : p, ec);
  // When the absolute path cannot be formed, the path is cleaned as given instead of failing.
  return CleanPath(ec ? p : abs);
}

cust_error::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Io(OsError("open", path, errno)));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried; on other errors errno is saved before close can
      // change it.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::Io(OsError("read", path, err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// A key as a JSON string: quoted, and a line break or another control character in it escaped.
std::string Quoted(const std::string& key) {
  // Compact dump without ASCII escaping; invalid UTF-8 in a key becomes U+FFFD instead of
  // throwing.
  return nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

cust_error::Result<CfgValuesT> NewOptions(const std::string& path, std::string_view program) {
  std::string file = path;
  if (file.starts_with("./") || file.starts_with(".\\")) {
    // With MainPath "./", "./config.db.json" becomes "././config.db.json" and is cleaned to
    // "config.db.json".
    file = CleanPath(fs::path(MainPath) / file);
  }
  auto text = ReadWhole(file);
  if (!text) return Fail(text.error());
  std::vector<std::string> unknown;
  auto decoded = DecodeConfig(*text, &unknown);
  if (!decoded) return Fail(decoded.error());
  // A misspelt key would otherwise leave its setting at its default without a word.
  for (const std::string& key : unknown) {
    LOG_WARNING("unknown key " + Quoted(key) + " in the configuration file " + file + ": ignored");
  }
  CfgValuesT c = std::move(*decoded);
  // A program given without a folder has an empty parent, which Absolute takes as the working
  // folder.
  c.RunPath = Absolute(fs::path(std::string(program)).parent_path());
  c.AppPath = Absolute(fs::path("./"));
  c.configPath = file;

  if (c.WebClientApi.Timeout.empty()) c.WebClientApi.Timeout = std::string(kDefaultTimeout);
  if (c.TryConnect == 0) c.TryConnect = 1;
  // What a property command would refuse the file may not hold either.
  if (auto st = CheckFile(c, file); !st) return Fail(st.error());

  // Stored only after CheckFile passed, so every failure above leaves Cfg as it was.
  Cfg.Reset(c);
  return c;
}

cust_error::Result<CfgValuesT> LoadConfigAtStart(const std::string& path,
                                                 std::string_view program) {
  if (!path_validator::ValidPath(path)) {
    return Fail(Error::InvalidArgument("invalid path config"));
  }
  return NewOptions(path, program);
}

}  // namespace korvald::config
