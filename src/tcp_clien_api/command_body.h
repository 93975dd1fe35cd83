// The shape of a command body: a plain function from one request to the reply it earns or the
// error whose text goes back in an error packet. A body never reads from or writes to the
// socket: ServeCommand (serve_command.h) reads the request, runs the body where the command
// table says, and writes exactly one reply.
//
// Where a body runs (RunOn):
//   kPool        on the blocking pool: it may wait for locks and touch the disk;
//   kNetwork     on the connection's network thread: it only reads memory under short locks;
//   kTryNetwork  first on the network thread inside a no-wait scope (Velkorn/Util/no_wait.h),
//                where the engine neither waits for a lock another thread holds nor touches the
//                disk and answers cust_error::Error::WouldWait() (having changed nothing) where it
//                would; a body hands that answer back as it is, and it is then run again on the
//                blocking pool, outside the scope. A body says nothing of where it runs.
//
// A body that has done part of its work on the network thread (a batch write stores what needs
// no wait there) answers WouldWait and names what is left in `rest`: the command layer then runs
// that, where the engine said, in place of the whole body again.
//
// Thread-safety: a body on the pool may read the connection's base-id map (only the command's
// own coroutine changes it, and that coroutine waits for the body); it changes the maps only
// under `conn.mtx`. A reply's `after` runs on the connection's coroutine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "Velkorn/logger/client_line.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/read_types.h"
#include "Velkorn/velkorn.h"
#include "cust_error/error.h"
#include "lintra/lintra.h"
#include "tcp_clien_api/conn_state.h"
#include "tcp_clien_api/error_stack.h"
#include "users/user.h"

namespace korvald::tcp_clien_api {

enum class RunOn : uint8_t { kPool, kNetwork, kTryNetwork };

// A body's reply: the acknowledgement, or a finished data packet.
struct CommandReply {
  std::optional<lintra::LintraT> data;  // none: the acknowledgement
  // Runs once the reply is written whole (the announcement of a change); never on a failed write.
  std::function<void()> after;

  static CommandReply Ack() { return CommandReply{}; }
  static CommandReply Data(lintra::LintraT packet) {
    CommandReply r;
    r.data.emplace(std::move(packet));
    return r;
  }
  CommandReply Then(std::function<void()> fn) && {
    after = std::move(fn);
    return std::move(*this);
  }
};

using CommandResult = cust_error::Result<CommandReply>;

// What is left of a body's work after its try on the network thread, and where it must run:
// the blocking pool (kPool) or the write lane of `db`'s base (kLane).
struct CommandRest {
  velkorn::Velkorn::RunWhere where = velkorn::Velkorn::RunWhere::kPool;
  const velkorn::Velkorn* db = nullptr;  // names the lane for kLane
  std::function<CommandResult()> run;
};

// What a body is given: the request's fields and what it may use of the connection.
struct CommandRequest {
  lintra::LintraT& fields;    // the request packet's fields; empty for a command of the code alone
  BufferT& conn;              // the base ids of the connection and their open engines
  const users::UserT& user;   // the account as it was at login
  const std::string& remote;  // the peer's address, host and port
  const std::shared_ptr<StackT>& ring;     // the insert-error ring of queued writes, or none
  velkorn::ReadClock::time_point started;  // when the command's code had been read
  // The body's debug line, written by the command layer once the body has its answer, so that a
  // try that would wait and its run on the pool write it once.
  std::string debug;

  // The request packet's bytes (the fields read from them), alive until the reply is written.
  std::span<const uint8_t> packet{};
  // Set by a body that answers WouldWait having done part of its work (above).
  std::optional<CommandRest> rest{};
  // The client address text (service/peer.h).
  std::string_view address{};

  // The client as the lines it makes the server write are gated: its account and address.
  logger::ClientT Client() const { return logger::ClientT(address, user.ID); }

  template <typename... A>
  void Debug(const A&... parts) {
    if (logger::DebugMode) debug = logger::Join(parts...);
  }
};

using CommandBodyFn = CommandResult (*)(CommandRequest& rq);

// A body's line of what went wrong with a logged-in client's request is written through a
// ClientLineT of its kind (logger/client_line.h: once a minute per account and address), since
// the client can send the request again and again. The kind of batch that cannot be stored whole
// (the client's mistake, logger/client_mistake.h) is shared by the batch command and the queue
// writer.
inline const logger::ClientLineT& BrokenBatchLines() {
  static const logger::ClientLineT lines(logger::Level::kInfo);
  return lines;
}

}  // namespace korvald::tcp_clien_api
