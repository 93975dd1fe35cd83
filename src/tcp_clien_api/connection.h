// RunConnection: the life of one client connection, on its own coroutine: the login phase
// (login.h), then the command phase (no deadline; one code byte, the dispatcher, in order, until
// code 0, a failed read or `stop`), then the end: the write queue is closed and its writer
// (write_queue.h, started with the command phase) has applied every queued packet, then the
// session is parked (sessions.h) with its base ids and insert-error ring, the connection counter
// lowered and the stream closed. A connection that ends in the login phase has no session to
// park and no writer. A session whose account has been removed, disabled or renamed, or has
// lost the password it logged in with, is not parked: its bases are released (account_watch.h).
//
// Thread-safety: one coroutine per connection, on the connection's strand.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "tcp_clien_api/stream.h"

namespace korvald::tcp_clien_api {

boost::asio::awaitable<void> RunConnection(std::shared_ptr<StreamI> stream,
                                           const std::atomic<bool>& stop);

}  // namespace korvald::tcp_clien_api
