// Runs the TCP command loop of one logged-in connection over a byte string and returns what it
// answered, with small helpers to build requests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tcp_clien_api/dispatcher.h"
#include "tcp_clien_api/fake_stream.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api::testing {

// Runs the command loop over `wire` as `login` (read in pieces of `piece` bytes) until the
// stream ends or code 0.
inline std::vector<uint8_t> Serve(const std::vector<uint8_t>& wire, const std::string& login,
                                  size_t piece = 4096) {
  FakeStream s(wire, piece);
  RunSync([&]() -> asio::awaitable<int> {
    BufReaderT r(s);
    BufferT buffer;
    users::UserT u;
    u.Login = login;
    CommandContext ctx{r, s, buffer, std::make_shared<StackT>(), u, s.RemoteAddress()};
    for (;;) {
      uint8_t code = 0;
      if ((co_await r.ReadByte(code)).ec) break;
      if (co_await Dispatch(code, ctx) == DispatchOutcome::kDisconnect) break;
    }
    co_return 0;
  }());
  return s.out();
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A command code followed by its request packet.
inline std::vector<uint8_t> Cmd(uint8_t code, const std::vector<uint8_t>& payload) {
  return Cat({{code}, Packet(payload)});
}

// A text field.
inline std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> b;
  PutText(b, s);
  return b;
}

}  // namespace korvald::tcp_clien_api::testing
