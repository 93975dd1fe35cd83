/*
 * Turns a client into its gate key and passes each line through the gate, writing only what the
 * gate lets out.
 */
#include "Velkorn/logger/client_line.h"

namespace korvald::logger {

std::string ClientT::Key() const {
  // A logged-in key puts the account ID in front, so a stranger and an account of the same address
  // never share a key.
  if (!account) return std::string(address);
  return std::to_string(*account) + "@" + std::string(address);
}

ClientLineT::ClientLineT(Level level, Clock::duration window)
    : level_(level), gate_(new RepeatGateT(window)) {}

std::optional<std::string> ClientLineT::Pass(const ClientT& who, std::string_view line,
                                             Clock::time_point now) const {
  return gate_->Pass(who.Key(), line, now);
}

void ClientLineT::Log(const ClientT& who, std::string_view line, const char* file, int at) const {
  LogAt(level_, who, line, file, at);
}

void ClientLineT::LogAt(Level level, const ClientT& who, std::string_view line, const char* file,
                        int at) const {
  if (auto out = Pass(who, line)) Write(level, file, at, *out);
}

}  // namespace korvald::logger
