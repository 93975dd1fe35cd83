// ReadRequest: the one read of a command's request, for every command of the table: nothing
// for a command of the code alone, else one request packet (framing.h) read whole into `out`.
// The bytes are read once; the body then sees them as its packet (command_body.h).
//
//   packet  a length that cannot be read or a payload that cannot be read whole or is too large
//           (read past) fails, unanswered (the dispatcher logs the error).
//   raw     a raw row packet (row_packet.h): its base id is read first, and a packet that cannot
//           be kept is read past and refused with an error packet, so that the next command
//           starts where the client put it: "request packet too large" above kMaxPacketSize,
//           BaseIdNotFound when shorter than the base id or for a base id the connection does not
//           hold. Only the bytes of a packet that is kept are buffered. A payload that cannot be
//           read whole is logged and answered with the read's error, unless the command queues
//           its packet (Wait::kQueueRoom), which fails unanswered.
//
// The request is read under kRequestDeadline (request_bytes.h), unless it already lies whole in
// the reader: one that does not arrive whole in time fails, and its connection ends at its next
// read. What it holds is charged against its account's share (CommandContext::request_bytes): a
// refused charge is answered with the refusal's error packet and logged (once a minute per
// account and address), the connection is closed and the bytes already buffered are dropped.
//
// Returns true when the request is in hand, false when it was answered here (the command is
// over), or the error of a read or of the refusal's write.
//
// Thread-safety: runs on the connection's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "Velkorn/logger/client_line.h"
#include "cust_error/error.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/context.h"

namespace korvald::tcp_clien_api {

boost::asio::awaitable<cust_error::Result<bool>> ReadRequest(CommandContext& ctx,
                                                             const CommandInfo& cmd,
                                                             std::vector<uint8_t>& out);

// Reads a request packet past, unkept, under the same deadline (a command refused before its
// request is read).
boost::asio::awaitable<cust_error::Status> SkipRequest(CommandContext& ctx);

// The lines of requests that cannot be read or answered, which a client can make the server
// write again and again: once a minute per account and address (logger/client_line.h).
const logger::ClientLineT& RequestFailures();

}  // namespace korvald::tcp_clien_api
