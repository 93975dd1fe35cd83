// Read commands: boundaries, record pointers, ranges, values at a time, aggregates, last values.
// They need the engine's reads, which this build does not have yet: each consumes its request
// and answers "command not available".
#include "tcp_clien_api/handlers.h"

namespace korvald::tcp_clien_api {

HandlerResult fDataGetBoundary(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fDataGetCP(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fDataGetFromCP(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fDataGetRangeFromCP(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fGetRangeDirection(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fGetValueAtTime(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fMathFunc(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fGetLastValue(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

}  // namespace korvald::tcp_clien_api
