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

#include "web_client_api/session.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

bool doConnect(const InPacketT& in, OutPacketT& out, SessionT& session);
bool doDisconnect(const InPacketT& in, OutPacketT& out, SessionT& session);
bool getBase(const InPacketT& in, OutPacketT& out, SessionT& session);
bool addBase(const InPacketT& in, OutPacketT& out, SessionT& session);
bool updateBase(const InPacketT& in, OutPacketT& out, SessionT& session);
bool removeBase(const InPacketT& in, OutPacketT& out, SessionT& session);
bool repairBase(const InPacketT& in, OutPacketT& out, SessionT& session);

}  // namespace korvald::web_client_api
