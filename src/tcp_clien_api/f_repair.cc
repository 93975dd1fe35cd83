// Base command repair (36): repairs a base that is not open and answers once the repair is over.
//
// Request: S base name. Reply: the acknowledgement after the repair has ended, whatever its
// outcome (which reaches websocket clients as base status and repair events and is logged);
// error packets for a missing name (BaseIncorrectName), a name that names no base
// (IncorrectBaseName), an open base (IncorrectBaseStatus) and a base already under repair
// (BaseBusy). The repair runs on the blocking pool while this connection's handler waits for it,
// so the connection answers nothing else meanwhile.
#include "Velkorn/bases.h"
#include "Velkorn/repair.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/base_common.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;
using lintra::LintraT;

HandlerResult fBaseRepair(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto name = r.GetString();
  if (!name) co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  auto repair = [n = *name]() -> Status {
    auto b = velkorn::Bases.Get(n);
    if (!b) return Fail(cust_error::IncorrectBaseName);
    {
      std::lock_guard lk((*b)->mx);
      if (velkorn::HasStatus((*b)->Status, velkorn::BASE_CONNECTED)) {
        return Fail(cust_error::IncorrectBaseStatus);
      }
    }
    return velkorn::RepairBase(*b);
  };
  if (auto st = co_await RunBlocking(std::move(repair)); !st) {
    co_return co_await SendError(ctx.stream, st.error());
  }
  co_return co_await SendBaseAck(ctx);
}

}  // namespace korvald::tcp_clien_api
