// Dispatch: runs one command of a logged-in connection, given its code byte (already read):
// the permission check, then the command as the command table (commands.h) serves it: its body
// through ServeCommand (serve_command.h), or its own handler.
//
//   - a command that needs a flag the account lacks (or an account that is disabled or no longer
//     exists): its request packet is read and dropped, the error packet "#13006 permission denied"
//     is sent, and the connection goes on;
//   - code 0 (Disconnect): nothing is sent and the command loop ends;
//   - a code without a command: "unknown packet" is logged, the bytes already buffered are
//     dropped (nothing more is read), and the error packet "unknown packet" is sent;
//   - a handler's returned error is logged at error level; it never ends the connection.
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

}  // namespace korvald::tcp_clien_api
