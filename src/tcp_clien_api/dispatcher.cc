#include "tcp_clien_api/dispatcher.h"

#include "Velkorn/logger/client_mistake.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/printable.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/command_body.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/create_run.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/request_read.h"
#include "tcp_clien_api/serve_command.h"

namespace korvald::tcp_clien_api {

namespace {

// A line of what went wrong with the client's request, gated.
void LogFailed(const CommandContext& ctx, const cust_error::Status& st) {
  // A failed reply write was logged where it failed (replies.h).
  if (!st && !IsWriteFailure(st.error())) RequestFailures().Log(ctx.Client(), st.error().Message());
}

// The account is the one ContinueAsAccount has just found usable.
bool Allowed(const CommandInfo& cmd, CommandContext& ctx) {
  if (!cmd.flag) return true;
  const users::UserT* account = ctx.account.Current();
  return account && account->Permission.*cmd.flag;
}

}  // namespace

boost::asio::awaitable<DispatchOutcome> Dispatch(uint8_t code, CommandContext& ctx) {
  if (code == Disconnect) co_return DispatchOutcome::kDisconnect;
  const CommandInfo* cmd = FindCommand(code);
  if (!cmd) {
    // The client's mistake: it may send codes this server does not have at will.
    const users::UserT& user = ctx.account.AtLogin();
    const std::string& address = ctx.stream.Peer().address;
    static const logger::ClientLineT unknown_codes(logger::Level::kInfo);
    logger::LogClientMistake(unknown_codes, logger::ClientT{address, user.ID},
                             "client " + logger::ClientName(user.Login, address) +
                                 ": unknown packet " + std::to_string(code));
    ctx.reader.DiscardBuffered();
    (void)co_await SendError(ctx.stream, "unknown packet");  // a failed write is logged there
    co_return DispatchOutcome::kContinue;
  }
  if (!Allowed(*cmd, ctx)) {
    // Every flagged command carries a request packet: drop it so the next code is read where
    // the client put it.
    const cust_error::Status skipped = co_await SkipRequest(ctx);
    LogFailed(ctx, skipped);
    const cust_error::Error denied = cust_error::IncorrectAccesDenied;
    (void)co_await SendError(ctx.stream, denied);
    co_return DispatchOutcome::kContinue;
  }
  // A command that may wait (the write queue, a base's release) or whose request may take long
  // to arrive: the replies held so far go out first.
  if (WritesHeldFirst(*cmd)) {
    if (error_code ec = co_await ctx.stream.Flush()) co_return DispatchOutcome::kDisconnect;
  }
  // Each await its own statement: g++ 12 mishandles a co_await inside a conditional expression.
  cust_error::Status served;
  if (code == SeriesCreate) {
    served = co_await ServeCreateRead(ctx);
  } else {
    served = co_await ServeCommand(ctx, *cmd);
  }
  LogFailed(ctx, served);
  co_return DispatchOutcome::kContinue;
}

boost::asio::awaitable<bool> ContinueAsAccount(CommandContext& ctx) {
  if (ctx.account.Current()) co_return true;
  LOG_INFO("user " + logger::Printable(ctx.account.AtLogin().Login) +
           " removed, disabled or renamed: connection closed");
  const cust_error::Error denied = cust_error::IncorrectAccesDenied;
  (void)co_await SendError(ctx.stream, denied);
  co_return false;
}

boost::asio::awaitable<bool> ServeNext(CommandContext& ctx) {
  if (!co_await ContinueAsAccount(ctx)) co_return false;
  // Pipelined series creates: every one whole in the buffer in one job.
  if (CreateRunNext(ctx) && Allowed(*FindCommand(SeriesCreate), ctx)) {
    const cust_error::Status served = co_await ServeCreateRun(ctx);
    LogFailed(ctx, served);
    co_return true;
  }
  BufferedServe fast = ServeBuffered(ctx);
  if (fast.outcome == BufferedServe::Outcome::kDone) co_return true;
  if (fast.outcome != BufferedServe::Outcome::kNone) {
    const cust_error::Status served = co_await FinishBuffered(ctx, fast);
    LogFailed(ctx, served);
    co_return true;
  }
  uint8_t code = 0;
  IoResult r = co_await ctx.reader.ReadByte(code);
  if (r.ec) co_return false;
  // The account may have changed while the loop waited for the code.
  if (!co_await ContinueAsAccount(ctx)) co_return false;
  if (logger::DebugLevel >= 2) LOG_DEBUG("tcp cmd:", static_cast<int>(code));
  if (co_await Dispatch(code, ctx) == DispatchOutcome::kDisconnect) co_return false;
  if (logger::DebugLevel >= 2) LOG_DEBUG("tcp cmd:", static_cast<int>(code), "end");
  co_return true;
}

}  // namespace korvald::tcp_clien_api
