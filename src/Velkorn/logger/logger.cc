/*
 * Composes each log line from a level prefix, a local timestamp, the source position or a dash,
 * and the message. It writes the line to standard output and, once Init has run, appends it to a
 * file named for the UTC day, opened and closed for that one line. Init records the folder under
 * g_path_mu. Write holds the lock of its level while it copies the path under g_path_mu, so lines
 * of one level never interleave, though lines of different levels may. Debug lines are dropped
 * outside DebugMode and reach the file only with DebugWrite.
 */
#include "Velkorn/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace korvald::logger {

bool DebugMode = false;
bool DebugWrite = false;
int DebugLevel = 0;

namespace {

std::mutex g_path_mu;
std::string g_log_path;  // guarded by g_path_mu
bool g_initialised = false;
// One lock per Level, indexed by the enum's value 0 to 3, which Write gets by casting the level.
std::mutex g_level_mu[4];  // each logger serialises its own lines

const char* Prefix(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO: ";
    case Level::kWarning:
      return "WARNING: ";
    case Level::kError:
      return "ERROR: ";
    case Level::kDebug:
      return "DEBUG: ";
  }
  return "";
}

const char* ShortFile(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  // Loops because write may accept only part of the buffer. EINTR retries, and any other error
  // abandons the rest without reporting it.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Init(const std::string& log_path) {
  {
    std::lock_guard lk(g_path_mu);
    g_log_path = log_path;
    g_initialised = true;
  }
  SetDebugMode(DebugMode);
}

void SetDebugMode(bool on) { DebugMode = on; }

// Measures first with a null buffer, then formats into a buffer one byte longer for the terminator
// and trims that byte off. The va_list is copied because the first pass consumes it. A length of
// zero or a negative one gives an empty string.
std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string ComposeLine(Level level, const char* file, int line, std::string_view message,
                        const struct tm& lt) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm_year + 1900,
                lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string out = Prefix(level);
  out += stamp;
  if (DebugMode) {
    out += ShortFile(file);
    out += ':';
    out += std::to_string(line);
    out += ": ";
  } else {
    out += "- ";
  }
  out += message;
  // A message that already ends in a newline gets no second one.
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

std::string FileNameFor(const std::string& log_path, const struct tm& ut) {
  char name[80];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", ut.tm_year + 1900, ut.tm_mon + 1,
                ut.tm_mday);
  return log_path + name;
}

void Write(Level level, const char* file, int line, std::string_view message) {
  if (level == Level::kDebug && !DebugMode) return;
  std::time_t now = std::time(nullptr);
  struct tm lt {};
  struct tm ut {};
  localtime_r(&now, &lt);
  gmtime_r(&now, &ut);
  std::string text = ComposeLine(level, file, line, message, lt);

  std::lock_guard lk(g_level_mu[static_cast<int>(level)]);
  // Debug lines reach this point only in DebugMode, so DebugWrite alone decides whether they go to
  // the file.
  bool to_file = level != Level::kDebug || DebugWrite;
  std::string path;
  bool initialised;
  {
    std::lock_guard plk(g_path_mu);
    path = g_log_path;
    initialised = g_initialised;
  }
  int fd = -1;
  if (to_file && initialised) {
    std::string name = FileNameFor(path, ut);
    // A symlink in the log folder is never followed: the server may run as root.
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::string err = "open " + name + ": " + std::strerror(errno) + "\n";
      WriteAll(STDOUT_FILENO, err);
    }
  }
  // Standard output gets the line even when the open failed, right after the open error.
  WriteAll(STDOUT_FILENO, text);
  if (fd >= 0) {
    WriteAll(fd, text);
    ::close(fd);
  }
}

}  // namespace korvald::logger
