// ServeCommand: runs one command of the table (every command has a body, command_body.h): reads
// its request in one step (ReadRequest, request_read.h: none for a command of the code alone),
// takes the wait the table names (command_waits.h), runs the body where the table says and
// writes exactly one reply: the body's data packet or acknowledgement, or the error packet of its
// error. A request that cannot be read gets no reply unless request_read.h says otherwise (the
// dispatcher logs the returned error); a failed reply write is returned as WriteFailed.
//
// A body marked kTryNetwork runs first on the network thread inside a no-wait scope
// (Velkorn/Util/no_wait.h); only when it answers WouldWait does it run again, through Hop, on the
// blocking pool outside the scope. The client sees one reply either way, and the body's debug
// line is written once.
//
// Thread-safety: runs on the connection's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Velkorn/velkorn.h"
#include "cust_error/error.h"
#include "tcp_clien_api/command_body.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/conn_state.h"
#include "tcp_clien_api/context.h"

namespace korvald::tcp_clien_api {

boost::asio::awaitable<cust_error::Status> ServeCommand(CommandContext& ctx,
                                                        const CommandInfo& cmd);

using RunWhere = velkorn::Velkorn::RunWhere;

// The one way a command's work leaves the network thread, for single commands and batches alike:
// the replies held so far are written first (an error when that fails; when the next request is
// already whole in the reader, only once the oldest has waited 1 ms, so that the replies of
// pipelined commands leave together), then `work` runs on the
// blocking pool (kPool) or on the write lane of the base of `db` (kLane: the engine said that
// the rest of a batch holds the base write lock whole, so that such work of one base follows
// each other on one thread) and its result comes back into `result` on the connection's
// coroutine. REQUIRES: `where` is kPool or kLane; `db` names the engine for kLane. Pass `work` as
// a named local moved in (service/blocking.h).
boost::asio::awaitable<cust_error::Status> Hop(CommandContext& ctx, RunWhere where,
                                               const velkorn::Velkorn* db,
                                               std::function<CommandResult()> work,
                                               std::optional<CommandResult>& result);

// The write of the replies held so far that Hop makes before it leaves the network thread.
boost::asio::awaitable<error_code> FlushBeforeHop(CommandContext& ctx);

// Whether a body answered that it would wait (a try inside a no-wait scope).
bool WouldWait(const CommandResult& result);

// A command whose request lies whole in the connection's reader, served without a suspension
// (pipelined reads are served so one after the other): ServeBuffered takes the next request when
// its command has a body that runs on the network thread, needs no permission flag and carries a
// request packet, runs the body and holds its reply in the stream. What it could not end there
// it leaves to FinishBuffered: a body that would wait (run again on the blocking pool) or a reply
// that the stream could not hold (written). It does nothing (kNone) for any other next request,
// which the dispatcher then reads as usual.
struct BufferedServe {
  enum class Outcome { kNone, kDone, kPool, kReply };
  Outcome outcome = Outcome::kNone;
  const CommandInfo* cmd = nullptr;
  velkorn::ReadClock::time_point started;
  std::vector<uint8_t> bytes;           // kPool: the request packet
  std::optional<CommandResult> result;  // kReply
};
BufferedServe ServeBuffered(CommandContext& ctx);
boost::asio::awaitable<cust_error::Status> FinishBuffered(CommandContext& ctx, BufferedServe& s);

// Holds the reply of `result` in the stream when it fits there (running its `after`); false,
// having done nothing, when it must be written (SendReply).
bool HoldReply(CommandContext& ctx, CommandResult& result);

// Writes the one reply of `result`; a successful write runs the reply's `after`.
boost::asio::awaitable<cust_error::Status> SendReply(CommandContext& ctx, CommandResult& result);

// The engine of a base id of this connection: BaseIdNotFound for a missing field or an unknown
// id, BaseNotOpened for an entry without an engine or with a closed one. The map's entry owns the
// engine: only the connection's own commands change the map, so the pointer holds while the
// command runs.
cust_error::Result<velkorn::Velkorn*> EngineOfBaseId(const BaseIdMap& dbs,
                                                     std::optional<int64_t> id);

}  // namespace korvald::tcp_clien_api
