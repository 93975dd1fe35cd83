// The waits of the command layer (Wait in commands.h), on the connection's coroutine, so that no
// body waits for another coroutine of the connection and no pool thread is held meanwhile.
//
// WaitForQueueWriter: returns once the connection's queue writer applies no packet to the base id
// in the first field of `request` (its `use` count is 0), looking every millisecond; at once for
// a request without a base id of the connection. The body then releases the id under the
// connection's lock, after which the writer applies no packet to it.
//
// QueuePacket: hands the read packet to the connection's write queue (write_queue.h), waiting
// while the queue is full; "tcp buffer cache closed" when the connection has no queue or it is
// closed (the packet then goes back to the pool).
//
// Thread-safety: runs on the connection's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "cust_error/error.h"
#include "tcp_clien_api/context.h"
#include "tcp_clien_api/write_queue.h"

namespace korvald::tcp_clien_api {

boost::asio::awaitable<void> WaitForQueueWriter(CommandContext& ctx,
                                                std::span<const uint8_t> request);

boost::asio::awaitable<cust_error::Status> QueuePacket(CommandContext& ctx, PackPtr pack);

}  // namespace korvald::tcp_clien_api
