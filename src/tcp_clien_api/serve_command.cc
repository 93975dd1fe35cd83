#include "tcp_clien_api/serve_command.h"

#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/command_waits.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/lookahead.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/request_read.h"
#include "tcp_clien_api/write_queue.h"

namespace korvald::tcp_clien_api {

using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

// How long replies held for pipelined requests may wait for the hops behind them.
constexpr std::chrono::milliseconds kHoldAcrossHop{1};

// Runs the body on the calling thread, with `try_here` inside a no-wait scope, and writes its
// debug line unless it answered that it would wait (its run on the pool writes it then). What a
// body left to run elsewhere goes to `rest`.
CommandResult RunBody(CommandContext& ctx, CommandBodyFn fn, velkorn::ReadClock::time_point started,
                      std::span<const uint8_t> bytes, bool try_here,
                      std::optional<CommandRest>* rest = nullptr) {
  util::NoWaitScope scope(try_here);
  lintra::LintraT fields(bytes);
  CommandRequest rq{fields, ctx.buffer, ctx.account.AtLogin(),    ctx.remote, ctx.ring, started, {},
                    bytes,  {},         ctx.stream.Peer().address};
  CommandResult result = fn(rq);
  if (!rq.debug.empty() && !WouldWait(result)) LOG_DEBUG(rq.debug);
  if (rest) *rest = std::move(rq.rest);
  return result;
}

// The one end of a command with a body: a body not run yet (`result` empty) or one that would
// have waited runs on the blocking pool, outside any no-wait scope, or what it left (`rest`) runs
// where it says; then its one reply. The connection's coroutine waits for the pool, so the body
// may use the context's state, and the request's bytes stay alive.
asio::awaitable<Status> Finish(CommandContext& ctx, const CommandInfo& cmd,
                               velkorn::ReadClock::time_point started, std::vector<uint8_t> bytes,
                               std::optional<CommandResult> result,
                               std::optional<CommandRest> rest = std::nullopt) {
  if (rest && result && WouldWait(*result)) {
    if (auto st = co_await Hop(ctx, rest->where, rest->db, std::move(rest->run), result); !st)
      co_return st;
  } else if (!result || WouldWait(*result)) {
    // A named local moved in (service/blocking.h says why).
    std::function<CommandResult()> op = [&ctx, fn = cmd.body, started,
                                         bytes = std::move(bytes)]() -> CommandResult {
      return RunBody(ctx, fn, started, bytes, false);
    };
    if (auto st = co_await Hop(ctx, RunWhere::kPool, nullptr, std::move(op), result); !st)
      co_return st;
  }
  co_return co_await SendReply(ctx, *result);
}

}  // namespace

bool WouldWait(const CommandResult& result) { return !result && result.error().IsWouldWait(); }

asio::awaitable<error_code> FlushBeforeHop(CommandContext& ctx) {
  // When the client has already sent the next request whole, the replies held stay held (to
  // leave with this one's) until the oldest has waited kHoldAcrossHop.
  if (FrameIn(ctx.reader.BufferedBytes()))
    co_return co_await ctx.stream.FlushOlderThan(kHoldAcrossHop);
  co_return co_await ctx.stream.Flush();
}

asio::awaitable<Status> Hop(CommandContext& ctx, RunWhere where, const velkorn::Velkorn* db,
                            std::function<CommandResult()> work,
                            std::optional<CommandResult>& result) {
  if (error_code ec = co_await FlushBeforeHop(ctx)) co_return Fail(WriteFailed(ec));
  if (where == RunWhere::kLane) {
    result = co_await service::RunOnLane(service::Rt().WriteLane(db), std::move(work));
  } else {
    result = co_await RunBlocking(std::move(work));
  }
  co_return Status{};
}

Result<velkorn::Velkorn*> EngineOfBaseId(const BaseIdMap& dbs, std::optional<int64_t> id) {
  if (!id) return Fail(cust_error::BaseIdNotFound);
  auto it = dbs.find(*id);
  if (it == dbs.end()) return Fail(cust_error::BaseIdNotFound);
  if (!it->second.Db || it->second.Db->IsClose()) return Fail(cust_error::BaseNotOpened);
  return it->second.Db.get();
}

asio::awaitable<Status> SendReply(CommandContext& ctx, CommandResult& result) {
  if (!result) co_return co_await SendError(ctx.stream, result.error());
  if (result->data) {
    if (error_code ec = co_await SendPacket(ctx.stream, *result->data)) {
      co_return Fail(WriteFailed(ec));
    }
  } else if (error_code ec = co_await SendAck(ctx.stream)) {
    co_return Fail(WriteFailed(ec));
  }
  if (result->after) result->after();
  co_return Status{};
}

bool HoldReply(CommandContext& ctx, CommandResult& result) {
  if (!result) return false;
  if (result->data) {
    if (!ctx.stream.TryHold(result->data->GetPack())) return false;
    result->data->Free();
  } else {
    static const uint8_t kAck[1] = {kResponseGood};
    if (!ctx.stream.TryHold(kAck)) return false;
  }
  if (result->after) result->after();
  return true;
}

BufferedServe ServeBuffered(CommandContext& ctx) {
  BufferedServe out;
  const std::span<const uint8_t> b = ctx.reader.BufferedBytes();
  const std::optional<WholeFrame> frame = FrameIn(b);
  if (!frame) return out;
  const CommandInfo* cmd = FindCommand(frame->code);
  if (!cmd || !cmd->body || cmd->flag || cmd->request != RequestKind::kPacket ||
      cmd->wait != Wait::kNone || cmd->on == RunOn::kPool) {
    return out;
  }
  if (logger::DebugLevel >= 2) LOG_DEBUG("tcp cmd:", static_cast<int>(cmd->code));
  if (IsSeriesRead(cmd->code)) PrefetchAhead(b.subspan(frame->Size()), ctx.buffer.Dbs);
  out.cmd = cmd;
  out.started = velkorn::ReadClock::now();
  CommandResult result =
      RunBody(ctx, cmd->body, out.started, frame->payload, cmd->on == RunOn::kTryNetwork);
  if (WouldWait(result)) {
    out.outcome = BufferedServe::Outcome::kPool;
    out.bytes.assign(frame->payload.begin(), frame->payload.end());
    ctx.reader.Consume(frame->Size());
    return out;
  }
  ctx.reader.Consume(frame->Size());
  if (HoldReply(ctx, result)) {
    out.outcome = BufferedServe::Outcome::kDone;
    if (logger::DebugLevel >= 2) LOG_DEBUG("tcp cmd:", static_cast<int>(cmd->code), "end");
    return out;
  }
  out.outcome = BufferedServe::Outcome::kReply;
  out.result = std::move(result);
  return out;
}

asio::awaitable<Status> FinishBuffered(CommandContext& ctx, BufferedServe& s) {
  Status st = co_await Finish(ctx, *s.cmd, s.started, std::move(s.bytes), std::move(s.result));
  if (logger::DebugLevel >= 2) LOG_DEBUG("tcp cmd:", static_cast<int>(s.cmd->code), "end");
  co_return st;
}

asio::awaitable<Status> ServeCommand(CommandContext& ctx, const CommandInfo& cmd) {
  // Deadlines of reads run from here, the reading of the request included.
  const velkorn::ReadClock::time_point started = velkorn::ReadClock::now();
  // A packet to be queued is read into a buffer of the packet pool.
  PackPtr queued = cmd.wait == Wait::kQueueRoom ? TakePack() : nullptr;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t>& into = queued ? queued->Pack : bytes;
  if (auto read = co_await ReadRequest(ctx, cmd, into); !read || !*read) {
    if (queued) ReturnPack(std::move(queued));
    if (!read) co_return Fail(read.error());
    co_return Status{};
  }
  if (cmd.wait == Wait::kQueueWriter) co_await WaitForQueueWriter(ctx, into);
  // Per-tag reads pipelined behind this one: their series are fetched into the caches meanwhile.
  if (IsSeriesRead(cmd.code)) PrefetchAhead(ctx.reader.BufferedBytes(), ctx.buffer.Dbs);
  std::optional<CommandResult> result;
  std::optional<CommandRest> rest;
  if (cmd.on != RunOn::kPool) {
    result = RunBody(ctx, cmd.body, started, into, cmd.on == RunOn::kTryNetwork, &rest);
  }
  if (!queued) {
    co_return co_await Finish(ctx, cmd, started, std::move(bytes), std::move(result),
                              std::move(rest));
  }
  // The queued write's body runs here and answers at once; its packet is queued once the
  // answer is written.
  const bool answered = result && *result;
  std::vector<uint8_t> none;
  Status sent =
      co_await Finish(ctx, cmd, started, std::move(none), std::move(result), std::move(rest));
  if (!sent || !answered) {
    ReturnPack(std::move(queued));
    co_return sent;
  }
  queued->Len = static_cast<int32_t>(queued->Pack.size());
  queued->RemoteIp = ctx.remote;
  co_return co_await QueuePacket(ctx, std::move(queued));
}

}  // namespace korvald::tcp_clien_api
