// ClientLineT: one kind of line that a client can make the server write again and again (the
// "connect" line of its connections, a refusal, a request it keeps getting wrong), let out at
// most once a window per client through a repeat gate of its own (repeat_gate.h), the first line
// after a window carrying the count of those held back.
//
// A client (ClientT) is its address alone until it has logged in, and its account and address
// once it has: the lines of one account from one address share a key; another address, another
// account and the strangers of the same address have keys of their own, so that no client spends
// another's line of the minute. Past the gate's bound on keys, the clients not yet known share
// one line a window between them.
//
// One object per kind of line, made once (a `static`); its gate is never freed, so that a line
// written while the process ends still finds it. The line keeps the source position of the call.
//
// Thread-safety: every member may be called from any thread (the gate's lock, a leaf).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/repeat_gate.h"

namespace korvald::logger {

struct ClientT {
  explicit ClientT(std::string_view address, std::optional<uint64_t> account = std::nullopt)
      : address(address), account(account) {}
  std::string_view address;         // the client address text (service/peer.h)
  std::optional<uint64_t> account;  // the account's ID, once logged in

  // The gate's key: "192.0.2.7" for a stranger, "7@192.0.2.7" for the account of ID 7.
  std::string Key() const;
};

class ClientLineT {
 public:
  using Clock = RepeatGateT::Clock;

  explicit ClientLineT(Level level, Clock::duration window = std::chrono::minutes(1));
  ClientLineT(const ClientLineT&) = delete;
  ClientLineT& operator=(const ClientLineT&) = delete;

  // Writes `line` at the line's level when the client's window lets it out.
  void Log(const ClientT& who, std::string_view line, const char* file = __builtin_FILE(),
           int at = __builtin_LINE()) const;
  // The same at `level` (a kind of line whose level depends on what happened).
  void LogAt(Level level, const ClientT& who, std::string_view line,
             const char* file = __builtin_FILE(), int at = __builtin_LINE()) const;
  // The line as Log would write it at `now`, or nullopt when it is held back (counted).
  std::optional<std::string> Pass(const ClientT& who, std::string_view line,
                                  Clock::time_point now = Clock::now()) const;

 private:
  const Level level_;
  RepeatGateT* const gate_;  // never freed
};

}  // namespace korvald::logger
