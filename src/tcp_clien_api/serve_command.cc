#include "tcp_clien_api/serve_command.h"

#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "Velkorn/logger/logger.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/lookahead.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

struct BodyRun {
  CommandBodyFn fn;
  velkorn::ReadClock::time_point started;
  bool no_wait = false;
  bool retried = false;
};

CommandResult RunBody(CommandContext& ctx, const BodyRun& run, std::span<const uint8_t> bytes) {
  lintra::LintraT fields(bytes);
  CommandRequest rq{fields,   ctx.buffer,  ctx.account.AtLogin(), ctx.remote,
                    ctx.ring, run.started, run.no_wait,           run.retried};
  return run.fn(rq);
}

// Whether a body run on the network thread answered that it would wait.
bool WouldWait(const BodyRun& run, const CommandResult& result) {
  return run.no_wait && !result && result.error().IsWouldWait();
}

// How long replies held for pipelined requests may wait for the pool runs behind them.
constexpr std::chrono::milliseconds kHoldAcrossPool{1};

// Runs the body on the blocking pool into `result`, the replies held so far written first (an
// error when that write fails). When the client has already sent the next request whole, the
// replies held stay held (to leave with this one's) until the oldest has waited kHoldAcrossPool.
// The connection's coroutine waits here, so the body may use the context's state.
asio::awaitable<Status> RunOnPool(CommandContext& ctx, BodyRun run, std::vector<uint8_t> bytes,
                                  std::optional<CommandResult>& result) {
  run.no_wait = false;
  error_code ec;
  if (FrameIn(ctx.reader.BufferedBytes())) {
    ec = co_await ctx.stream.FlushOlderThan(kHoldAcrossPool);
  } else {
    ec = co_await ctx.stream.Flush();
  }
  if (ec) co_return Fail(WriteFailed(ec));
  auto op = [&ctx, run, bytes = std::move(bytes)] { return RunBody(ctx, run, bytes); };
  result = co_await RunBlocking(std::move(op));
  co_return Status{};
}

}  // namespace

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

namespace {

// Holds the reply of `result` in the stream when it fits there; false when it must be written.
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

}  // namespace

BufferedServe ServeBuffered(CommandContext& ctx) {
  BufferedServe out;
  const std::span<const uint8_t> b = ctx.reader.BufferedBytes();
  const std::optional<WholeFrame> frame = FrameIn(b);
  if (!frame) return out;
  const CommandInfo* cmd = FindCommand(frame->code);
  if (!cmd || !cmd->body || cmd->own || cmd->flag || cmd->request != RequestKind::kPacket ||
      cmd->on == RunOn::kPool) {
    return out;
  }
  if (logger::DebugLevel >= 2) LOG_DEBUG("tcp cmd:", static_cast<int>(cmd->code));
  if (IsSeriesRead(cmd->code)) PrefetchAhead(b.subspan(frame->Size()), ctx.buffer.Dbs);
  BodyRun run{cmd->body, velkorn::ReadClock::now()};
  run.no_wait = cmd->on == RunOn::kTryNetwork;
  CommandResult result = RunBody(ctx, run, frame->payload);
  out.cmd = cmd;
  out.started = run.started;
  if (WouldWait(run, result)) {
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
  if (s.outcome == BufferedServe::Outcome::kPool) {
    BodyRun run{s.cmd->body, s.started};
    run.retried = true;
    if (auto st = co_await RunOnPool(ctx, run, std::move(s.bytes), s.result); !st) co_return st;
  }
  Status st = s.result ? co_await SendReply(ctx, *s.result) : Status{};
  if (logger::DebugLevel >= 2) LOG_DEBUG("tcp cmd:", static_cast<int>(s.cmd->code), "end");
  co_return st;
}

asio::awaitable<Status> ServeCommand(CommandContext& ctx, const CommandInfo& cmd) {
  // Deadlines of reads run from here, the reading of the request included.
  BodyRun run{cmd.body, velkorn::ReadClock::now()};
  std::vector<uint8_t> bytes;
  if (cmd.request != RequestKind::kNone) {
    auto pack = co_await GetPacket(ctx.reader);
    if (!pack) co_return Fail(pack.error());
    bytes = std::move(*pack);
  }
  // Per-tag reads pipelined behind this one: their series are fetched into the caches meanwhile.
  if (IsSeriesRead(cmd.code)) PrefetchAhead(ctx.reader.BufferedBytes(), ctx.buffer.Dbs);
  std::optional<CommandResult> result;
  if (cmd.on != RunOn::kPool) {
    run.no_wait = cmd.on == RunOn::kTryNetwork;
    result = RunBody(ctx, run, bytes);
  }
  if (!result || WouldWait(run, *result)) {
    run.retried = result.has_value();
    if (auto st = co_await RunOnPool(ctx, run, std::move(bytes), result); !st) co_return st;
  }
  co_return co_await SendReply(ctx, *result);
}

}  // namespace korvald::tcp_clien_api
