// Base commands: creating, opening, listing, changing, closing and repairing bases. They need the
// base registry, which this build does not have yet: each consumes its request and answers
// "command not available".
#include "tcp_clien_api/handlers.h"

namespace korvald::tcp_clien_api {

HandlerResult fBaseCreate(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fBaseOpen(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fBaseGetInfo(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fBaseGetList(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kNone);
}

HandlerResult fBaseRemove(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fBaseUpdate(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fBaseClose(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fBaseRepair(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

}  // namespace korvald::tcp_clien_api
