// The server's four loggers (INFO, WARNING, ERROR, DEBUG) behind one writer.
//
// A line: prefix, local date "YYYY/MM/DD", blank, local time "HH:MM:SS", blank, source position
// "file:line:" (in debug mode; outside it a "-" stands in its place), blank, message, line break.
// Every line goes to standard output and is appended, with one write, to "<log folder>/<UTC date
// YYYY-MM-DD>.log" (created 0666 less the umask; a symlink of that name is never followed),
// opened and closed per line. Debug lines are produced only in debug mode and reach the file only
// when debug writing is on. A file that cannot be opened never stops the caller: its error is
// printed on standard output and the line still goes there.
//
// Thread-safety: any thread may log at any time; each logger serialises its own lines.
// Use the macros: LOG_INFO(a, b, ...) joins operands with blanks; LOG_INFOF(fmt, ...) is printf.
#pragma once

#include <cstdarg>
#include <sstream>
#include <string>
#include <string_view>

namespace korvald::logger {

enum class Level { kInfo, kWarning, kError, kDebug };

// Set by the entry point before Init and not changed afterwards.
extern bool DebugMode;
extern bool DebugWrite;
extern int DebugLevel;

// Points the loggers at the log folder (ending with a separator) and applies SetDebugMode.
void Init(const std::string& log_path);
void SetDebugMode(bool on);

// Composes and writes one line. `file` is the full source path; only its last component shows.
void Write(Level level, const char* file, int line, std::string_view message);

// The composed line for a given local and UTC time, and what Write does with it; for tests.
std::string ComposeLine(Level level, const char* file, int line, std::string_view message,
                        const struct tm& local_time);
std::string FileNameFor(const std::string& log_path, const struct tm& utc_time);

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

template <typename... Args>
std::string Join(const Args&... args) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " ") << args, first = false), ...);
  return os.str();
}

}  // namespace korvald::logger

#define KORVALD_LOG_AT(level, msg) ::korvald::logger::Write(level, __FILE__, __LINE__, msg)

#define LOG_INFO(...) \
  KORVALD_LOG_AT(::korvald::logger::Level::kInfo, ::korvald::logger::Join(__VA_ARGS__))
#define LOG_WARNING(...) \
  KORVALD_LOG_AT(::korvald::logger::Level::kWarning, ::korvald::logger::Join(__VA_ARGS__))
#define LOG_ERROR(...) \
  KORVALD_LOG_AT(::korvald::logger::Level::kError, ::korvald::logger::Join(__VA_ARGS__))
#define LOG_DEBUG(...)                                                                        \
  do {                                                                                        \
    if (::korvald::logger::DebugMode)                                                         \
      KORVALD_LOG_AT(::korvald::logger::Level::kDebug, ::korvald::logger::Join(__VA_ARGS__)); \
  } while (0)

#define LOG_INFOF(...) \
  KORVALD_LOG_AT(::korvald::logger::Level::kInfo, ::korvald::logger::Format(__VA_ARGS__))
#define LOG_WARNINGF(...) \
  KORVALD_LOG_AT(::korvald::logger::Level::kWarning, ::korvald::logger::Format(__VA_ARGS__))
#define LOG_ERRORF(...) \
  KORVALD_LOG_AT(::korvald::logger::Level::kError, ::korvald::logger::Format(__VA_ARGS__))
#define LOG_DEBUGF(...)                                                                         \
  do {                                                                                          \
    if (::korvald::logger::DebugMode)                                                           \
      KORVALD_LOG_AT(::korvald::logger::Level::kDebug, ::korvald::logger::Format(__VA_ARGS__)); \
  } while (0)
