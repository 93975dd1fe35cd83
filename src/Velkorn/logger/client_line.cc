#include "Velkorn/logger/client_line.h"

#include <deque>
#include <memory>
#include <mutex>

namespace korvald::logger {

std::string ClientT::Key() const {
  if (!account) return std::string(address);
  return std::to_string(*account) + "@" + std::string(address);
}

namespace {

// Every line's gate, kept for the life of the process: a line written while the process ends (a
// thread not stopped yet, a static's destructor) still finds its gate. The registry is reachable
// from here to the end, so a leak check counts none of them.
RepeatGateT* NewGate(RepeatGateT::Clock::duration window) {
  struct Gates {
    std::mutex mu;
    std::deque<std::unique_ptr<RepeatGateT>> all;
  };
  static Gates* const gates = new Gates();
  std::lock_guard lk(gates->mu);
  return gates->all.emplace_back(std::make_unique<RepeatGateT>(window)).get();
}

}  // namespace

ClientLineT::ClientLineT(Level level, Clock::duration window)
    : level_(level), gate_(NewGate(window)) {}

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
