// Write commands. Adding and deleting rows needs the engine's write path, which this build does
// not have yet: those consume their request and answer "command not available". The
// insert-error ring belongs to the connection and is served here (code 35).
#include "lintra/lintra.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

HandlerResult fDataAddRow(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fDataDeleteRow(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fDataDeleteRows(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fAddRowCache(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kRaw);
}

HandlerResult fAddRows(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kRaw);
}

// Reply: I count, then per entry from the oldest I code and S text; the ring is emptied.
HandlerResult fGetAddRowCacheErrors(CommandContext& ctx) {
  std::vector<StackEntryT> entries = ctx.ring ? ctx.ring->Get() : std::vector<StackEntryT>{};
  auto w = lintra::LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddInt(static_cast<int64_t>(entries.size()));
  for (const StackEntryT& e : entries) {
    w.AddInt(e.Code);
    w.AddString(e.Text);
  }
  if (error_code ec = co_await SendPacket(ctx.stream, w))
    co_return cust_error::Fail(WriteFailed(ec));
  co_return cust_error::Status{};
}

}  // namespace korvald::tcp_clien_api
