// Tag-group commands. They need the tag-group service, which this build does not have yet: each
// consumes its request and answers "command not available".
#include "tcp_clien_api/handlers.h"

namespace korvald::tcp_clien_api {

HandlerResult fGroupAdd(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fGroupUpdate(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fGroupDelete(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fGroupGetAll(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fGroupGetRefs(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fGroupAddRefs(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

HandlerResult fGroupRemoveRefs(CommandContext& ctx) {
  co_return co_await NotAvailable(ctx, RequestKind::kPacket);
}

}  // namespace korvald::tcp_clien_api
