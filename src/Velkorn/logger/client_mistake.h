// The log line of a client's mistake: a base it names that does not exist, a broken or busy base
// it asks for, a base id it closed before its queued rows were applied, a packet of no known
// kind. The fault is the client's, not the server's, so such a line is never an ERROR: it is
// INFO, and a WARNING when the same client keeps making mistakes. A client can repeat a mistake
// at will, so its lines go out once a minute per client and kind of mistake (a ClientLineT of
// that kind: per account and address); the first line after some were held back says how many
// and is the WARNING.
//
// Thread-safety: any thread; the gate's lock is a leaf.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Velkorn/logger/client_line.h"
#include "Velkorn/logger/logger.h"

namespace korvald::logger {

// The client's name in these lines: "<login>@<address>", or the address alone.
std::string ClientName(std::string_view login, std::string_view address);

// What `lines` lets out of `line` of `who` now: its level and text, or nothing.
std::optional<std::pair<Level, std::string>> ClientMistakeLine(
    const ClientLineT& lines, const ClientT& who, std::string_view line,
    ClientLineT::Clock::time_point now = ClientLineT::Clock::now());

// Logs `line` through `kind`, the lines of one kind of mistake (one ClientLineT each, so that
// one kind repeated does not hold back the first line of another).
void LogClientMistake(const ClientLineT& kind, const ClientT& who, std::string_view line,
                      const char* file = __builtin_FILE(), int at = __builtin_LINE());

}  // namespace korvald::logger
