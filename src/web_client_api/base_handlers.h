// The handlers of the websocket base commands (see commands.h for the calling convention):
// "connectBase", "disconnectBase", "getBase", "removeBase", "repairBase" (base_commands.cc) and
// "addBase", "updateBase" (base_edit.cc). The dispatcher publishes the events of "addBase",
// "updateBase" and "removeBase" with the reply; the handlers publish nothing themselves.
//
// Replies ("p" on success):
//   connectBase, disconnectBase, repairBase  {}
//   getBase, addBase                         {"BaseInst": <base record, base_json.h>}
//   updateBase                               {"BaseInst": <record>, "baseName": <as requested>}
//   removeBase                               the request's "p" unchanged
// Records in replies are copies taken under the record's lock.
//
// Thread-safety: handlers run concurrently, also for one socket.
#pragma once

#include "web_client_api/handler_result.h"
#include "web_client_api/session.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

HandlerResult doConnect(const InPacketT& in, SessionT& session);
HandlerResult doDisconnect(const InPacketT& in, SessionT& session);
HandlerResult getBase(const InPacketT& in, SessionT& session);
HandlerResult addBase(const InPacketT& in, SessionT& session);
HandlerResult updateBase(const InPacketT& in, SessionT& session);
HandlerResult removeBase(const InPacketT& in, SessionT& session);
HandlerResult repairBase(const InPacketT& in, SessionT& session);

}  // namespace korvald::web_client_api
