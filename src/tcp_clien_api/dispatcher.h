// Dispatch: runs one command of a logged-in connection, given its code byte (already read):
// the permission check, then the command as the command table (commands.h) serves it: its body
// through ServeCommand (serve_command.h), or its own handler.
//
// Right before every request is served, whichever way, ServeNext checks the connection's account
// (ContinueAsAccount): once it is removed, disabled or renamed, the request is answered with the
// error packet "#13006 permission denied" and the connection ends. The check costs one atomic
// load until the accounts change (users/account_hold.h).
//
//   - a command that needs a flag the account lacks: its request packet is read and dropped, the
//     error packet "#13006 permission denied" is sent, and the connection goes on;
//   - code 0 (Disconnect): nothing is sent and the command loop ends;
//   - a code without a command: "unknown packet" is logged, the bytes already buffered are
//     dropped (nothing more is read), and the error packet "unknown packet" is sent;
//   - a handler's returned error is logged at error level; it never ends the connection;
//   - series creates (code 8) are served in runs: each with the creates that lie whole in the
//     buffer behind it, as one job (create_run.h).
//
// Thread-safety: runs on the connection's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "tcp_clien_api/context.h"

namespace korvald::tcp_clien_api {

enum class DispatchOutcome { kContinue, kDisconnect };

boost::asio::awaitable<DispatchOutcome> Dispatch(uint8_t code, CommandContext& ctx);

// One step of a connection's command loop: the next request served whole from the reader's
// buffer when it can be (ServeBuffered, serve_command.h), else its code read and Dispatch run.
// False when the loop ends (the stream ended, or Disconnect).
boost::asio::awaitable<bool> ServeNext(CommandContext& ctx);

// Whether the connection may serve its next request: its account exists, is enabled and keeps
// the login the connection logged in with (users::LoginsT::Acting).
// When it may not, the refusal is sent and false returned: the command loop ends.
boost::asio::awaitable<bool> ContinueAsAccount(CommandContext& ctx);

}  // namespace korvald::tcp_clien_api
