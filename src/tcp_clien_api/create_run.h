// Pipelined series creates served as one job: a client that makes many series sends their
// creates (code 8) without waiting for each reply, and the connection's read buffer then holds
// many of them whole. ServeCreateRun takes every create that lies whole in the buffer from its
// start on (up to the first other request or the first one cut by the end of the buffer), with
// the one whose request the dispatcher has just read, if any, in front of them, runs
// them in one blocking-pool hop (body::SeriesCreates: the creates of one base under one hold of
// it, one Velkorn::AddSeries for them all: one hold of the base write lock, the catalogue records
// in one write, the first blocks together) and answers each in order with its own reply, held
// among the gathered writes so that the replies leave together. Each create is answered exactly
// as when it comes alone, and its change is announced once its reply is taken.
//
// Bounds: the run is what the read buffer holds (BufReaderT::kSize bytes), so that a client
// cannot make one job larger than a read.
//
// Thread-safety: runs on the connection's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "cust_error/error.h"
#include "tcp_clien_api/context.h"

namespace korvald::tcp_clien_api {

// Whether the next request lies whole in the connection's buffer and is a series create.
bool CreateRunNext(const CommandContext& ctx);

// Serves the run of creates CreateRunNext found (REQUIRES: it did, or `first` holds the request
// of a create read already; the account may create series). A reply that cannot be written is
// returned as WriteFailed.
boost::asio::awaitable<cust_error::Status> ServeCreateRun(
    CommandContext& ctx, std::optional<std::vector<uint8_t>> first = std::nullopt);
// The same for a create whose code the dispatcher has read: its request is read (ReadRequest,
// as for any command: a request that cannot be read fails unanswered), and the creates whole in
// the buffer after it join its run. Every series create the dispatcher serves comes here, so that
// the first request of each read joins the run of the rest.
boost::asio::awaitable<cust_error::Status> ServeCreateRead(CommandContext& ctx);

}  // namespace korvald::tcp_clien_api
