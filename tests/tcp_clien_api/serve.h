// Runs the TCP command loop of one logged-in connection over a byte string and returns what it
// answered, with small helpers to build requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "tcp_clien_api/dispatcher.h"
#include "tcp_clien_api/fake_stream.h"
#include "users/account_hold.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api::testing {

// The hold of a connection logged in as `login`: its account in the registry, or an account of
// that login alone when the registry has none.
inline users::AccountHoldT HoldOf(const std::string& login) {
  auto held = users::Users.Get(login);
  users::UserT u;
  if (held) u = *held;
  u.Login = login;
  return users::AccountHoldT(users::Users, u);
}

// The command loop of one connection as `login` over the bytes of `s`, with the connection's
// base ids in `buffer`, until they run out or code 0; replies held as the server holds them,
// unless `hold` is false.
inline asio::awaitable<int> CommandLoop(FakeStream& s, std::string login, BufferT& buffer,
                                        bool hold = true) {
  BufReaderT r(s);
  CommandContext ctx{r, s, buffer, std::make_shared<StackT>(), HoldOf(login), s.RemoteAddress()};
  s.HoldWrites(hold);
  while (co_await ServeNext(ctx)) {
  }
  co_return 0;
}

// Runs the command loop over `wire` as `login` (read in pieces of `piece` bytes) and returns
// what it answered.
inline std::vector<uint8_t> Serve(const std::vector<uint8_t>& wire, const std::string& login,
                                  BufferT& buffer, size_t piece = 4096, bool hold = true) {
  FakeStream s(wire, piece);
  RunSync(CommandLoop(s, login, buffer, hold));
  return s.out();
}

// The same for a connection that holds no base id.
inline std::vector<uint8_t> Serve(const std::vector<uint8_t>& wire, const std::string& login,
                                  size_t piece = 4096) {
  BufferT buffer;
  return Serve(wire, login, buffer, piece);
}

// A command code followed by its request packet.
inline std::vector<uint8_t> Cmd(uint8_t code, const std::vector<uint8_t>& payload) {
  return Cat({{code}, Packet(payload)});
}

// An 8-byte integer field.
inline std::vector<uint8_t> I64(int64_t v) {
  std::vector<uint8_t> b(8);
  util::PutI64(b.data(), v);
  return b;
}

// A data packet carrying `payload`.
inline std::vector<uint8_t> Data(const std::vector<uint8_t>& payload) {
  return Cat({{0x00}, Packet(payload)});
}

// A text field.
inline std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> b;
  PutText(b, s);
  return b;
}

}  // namespace korvald::tcp_clien_api::testing
