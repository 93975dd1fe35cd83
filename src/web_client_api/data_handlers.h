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

#include "web_client_api/session.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

bool getValue(const InPacketT& in, OutPacketT& out, SessionT& session);
bool getRange(const InPacketT& in, OutPacketT& out, SessionT& session);
bool getBoundary(const InPacketT& in, OutPacketT& out, SessionT& session);
bool getFromCP(const InPacketT& in, OutPacketT& out, SessionT& session);
bool getRangeFromCP(const InPacketT& in, OutPacketT& out, SessionT& session);
bool getCP(const InPacketT& in, OutPacketT& out, SessionT& session);
bool getMath(const InPacketT& in, OutPacketT& out, SessionT& session);
bool addRow(const InPacketT& in, OutPacketT& out, SessionT& session);
bool deleteRow(const InPacketT& in, OutPacketT& out, SessionT& session);
bool findItems(const InPacketT& in, OutPacketT& out, SessionT& session);

}  // namespace korvald::web_client_api
