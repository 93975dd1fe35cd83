// Base command repair (36): repairs a base that is not open and answers once the repair is over.
//
// Request: S base name. Reply: the acknowledgement after the repair has ended, whatever its
// outcome (which reaches websocket clients as base status and repair events and is logged);
// error packets for a missing name (BaseIncorrectName), a name that names no base
// (IncorrectBaseName), an open base (IncorrectBaseStatus) and a base already under repair
// (BaseBusy). The repair runs on the blocking pool while this connection's coroutine waits for
// it, so the connection answers nothing else meanwhile.
#include "Velkorn/bases.h"
#include "Velkorn/repair.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/handlers.h"

namespace korvald::tcp_clien_api {

using cust_error::Fail;

namespace body {

CommandResult BaseRepair(CommandRequest& rq) {
  auto name = rq.fields.GetString();
  if (!name) return Fail(cust_error::BaseIncorrectName);
  auto b = velkorn::Bases.Get(*name);
  if (!b) return Fail(cust_error::IncorrectBaseName);
  {
    std::lock_guard lk((*b)->mx);
    if (velkorn::HasStatus((*b)->Status, velkorn::BASE_CONNECTED)) {
      return Fail(cust_error::IncorrectBaseStatus);
    }
  }
  if (auto st = velkorn::RepairBase(*b); !st) return Fail(st.error());
  return CommandReply::Ack();
}

}  // namespace body

}  // namespace korvald::tcp_clien_api
