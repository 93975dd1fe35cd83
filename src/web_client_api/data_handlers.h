// The handlers of the websocket data commands (see commands.h for the calling convention):
// reads ("getValue", "getRange", "getBoundary", "getFromCP", "getRangeFromCP", "getCP",
// "getMath"; data_read.cc), writes ("addRow", "deleteRow"; data_write.cc) and the name search
// ("findItems"; data_find.cc). None publishes an event.
//
// Replies ("p" on success):
//   getValue        {"Data": RecWebT}              getCP      {"CP": <pointer text>}
//   getRange, getFromCP, getRangeFromCP            {"Data": RecWitchWebCP}
//   getBoundary     {"Data": {"Count", "EndCP", "Max", "Min", "Size", "StartCP"}}
//   getMath         {"Data": {<aggregate name>: <value>...}}
//   addRow          {}                             deleteRow  {"Data": {"count": <rows>}}
//   findItems       {"FindItems": [{"name", "path", "type"}...]}
// Row and range forms are rec_json.h's, with times in the series' web units (data_params.h).
//
// Thread-safety: handlers run concurrently, also for one socket.
#pragma once

#include "web_client_api/handler_result.h"
#include "web_client_api/session.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

HandlerResult getValue(const InPacketT& in, SessionT& session);
HandlerResult getRange(const InPacketT& in, SessionT& session);
HandlerResult getBoundary(const InPacketT& in, SessionT& session);
HandlerResult getFromCP(const InPacketT& in, SessionT& session);
HandlerResult getRangeFromCP(const InPacketT& in, SessionT& session);
HandlerResult getCP(const InPacketT& in, SessionT& session);
HandlerResult getMath(const InPacketT& in, SessionT& session);
HandlerResult addRow(const InPacketT& in, SessionT& session);
HandlerResult deleteRow(const InPacketT& in, SessionT& session);
HandlerResult findItems(const InPacketT& in, SessionT& session);

}  // namespace korvald::web_client_api
