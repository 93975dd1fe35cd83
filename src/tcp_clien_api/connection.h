// RunConnection: the life of one client connection, on its own coroutine: the login phase
// (login.h; at most kLoginPhaseLimit from the accept, holding its place among the connections not
// logged in, `stranger`, until it ends), then the command phase (no deadline; one code byte, the
// dispatcher, in order, until code 0, a failed read or `stop`), then the end: the write queue is
// closed and its writer (write_queue.h, started with the command phase) has applied every queued
// packet, then the session is parked (sessions.h) with its base ids and insert-error ring, the
// connection counter lowered and the stream closed. A connection that ends in the login phase has
// no session to park and no writer. A session whose account has been removed, disabled or
// renamed, or has lost the password it logged in with, is not parked: its bases are released. A
// connection whose account is removed, disabled or renamed is closed (users/account_watch.h).
//
// The "connect" and "disconnect" lines carry the remote address the accept gave (a peer that
// resets at once leaves the socket none to ask for). The "connect" lines, and the "disconnect"
// lines of connections that never logged in, go out once a minute per client address at most,
// with the count of those held back (logger/repeat_gate.h), so that a client that connects again
// and again cannot fill the log; the end of a session is always logged.
//
// Thread-safety: one coroutine per connection, on the connection's strand.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "service/conn_quota.h"
#include "tcp_clien_api/stream.h"

namespace korvald::tcp_clien_api {

boost::asio::awaitable<void> RunConnection(std::shared_ptr<StreamI> stream,
                                           const std::atomic<bool>& stop,
                                           service::ConnQuotaT::Slot stranger = {});

}  // namespace korvald::tcp_clien_api
