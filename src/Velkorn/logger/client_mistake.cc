/*
 * Turns a client's mistake into a log line through a per-kind gate. ClientMistakeLine asks the
 * gate whether the line goes out now and picks its level from what comes back. LogClientMistake
 * writes the result at the caller's source position.
 */
#include "Velkorn/logger/client_mistake.h"

#include "Velkorn/logger/printable.h"

namespace korvald::logger {

std::string ClientName(std::string_view login, std::string_view address) {
  // An empty login leaves the address alone. A login is made printable, but the address is used as
  // given.
  if (login.empty()) return std::string(address);
  return Printable(login) + "@" + std::string(address);
}

std::optional<std::pair<Level, std::string>> ClientMistakeLine(const ClientLineT& lines,
                                                               const ClientT& who,
                                                               std::string_view line,
                                                               ClientLineT::Clock::time_point now) {
  // An empty result means the gate held this line back, so nothing is logged.
  auto out = lines.Pass(who, line, now);
  if (!out) return std::nullopt;
  // Only a line after some held back carries their count.
  const Level level = out->size() == line.size() ? Level::kInfo : Level::kWarning;
  return std::pair{level, std::move(*out)};
}

void LogClientMistake(const ClientLineT& kind, const ClientT& who, std::string_view line,
                      const char* file, int at) {
  if (auto out = ClientMistakeLine(kind, who, line)) Write(out->first, file, at, out->second);
}

}  // namespace korvald::logger
