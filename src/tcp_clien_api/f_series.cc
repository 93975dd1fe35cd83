// Series commands. They need the engine's series catalogue, which this build does not have yet:
// each consumes its request and answers "command not available".
#include "tcp_clien_api/handlers.h"

namespace korvald::tcp_clien_api {

HandlerResult fSeriesCreate(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fSeriesRemove(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fSeriesUpdate(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fSeriesGetAll(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fSeriesGetInfo(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fSeriesGetInfoById(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

}  // namespace korvald::tcp_clien_api
