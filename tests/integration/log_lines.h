// What the integration tests read from the lines a server printed: the levels of the lines that
// hold a text, and how many lines hold it.
#pragma once

#include <set>
#include <string>

namespace korvald::testing {

using Levels = std::set<std::string>;

// The levels ("INFO", "ERROR", ...) of the lines of `out` that hold `text`.
inline Levels LevelsOf(const std::string& out, const std::string& text) {
  Levels levels;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
    const size_t line = out.rfind('\n', at);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    levels.insert(out.substr(begin, out.find(':', begin) - begin));
  }
  return levels;
}

inline size_t CountOf(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

}  // namespace korvald::testing
