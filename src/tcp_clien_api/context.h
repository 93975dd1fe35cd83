// CommandContext: what the serving of a command is given (ServeCommand): the connection's reader
// (every request is read through it, never from the socket), the stream its reply goes to, the
// connection state, the insert-error ring, the account the connection acts for (held by its ID,
// users/account_hold.h), the peer's address, and what its requests may hold (request_bytes.h;
// none: no bound).
//
// A command reads its own request, writes at most one reply and returns an error value that the
// command loop only logs; a returned error never ends the connection.
//
// Thread-safety: a context lives on its connection's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "Velkorn/logger/client_line.h"
#include "cust_error/error.h"
#include "tcp_clien_api/conn_state.h"
#include "tcp_clien_api/error_stack.h"
#include "tcp_clien_api/reader.h"
#include "tcp_clien_api/request_bytes.h"
#include "tcp_clien_api/stream.h"
#include "users/account_hold.h"

namespace korvald::tcp_clien_api {

struct CommandContext {
  BufReaderT& reader;
  StreamI& stream;
  BufferT& buffer;
  std::shared_ptr<StackT> ring;
  users::AccountHoldT account;
  std::string remote;  // the peer's address, host and port
  RequestBytesT* request_bytes = nullptr;

  // The client as the lines it makes the server write are gated: its account and address.
  logger::ClientT Client() const {
    return logger::ClientT(stream.Peer().address, account.AtLogin().ID);
  }
};

}  // namespace korvald::tcp_clien_api
