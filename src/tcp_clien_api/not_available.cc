#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

HandlerResult NotAvailable(CommandContext& ctx, RequestKind request) {
  if (request != RequestKind::kNone) {
    // A request that cannot be read gets no reply, like every other handler's.
    if (auto st = co_await SkipPacket(ctx.reader); !st) co_return st;
  }
  co_return co_await SendError(ctx.stream, kNotAvailable);
}

}  // namespace korvald::tcp_clien_api
