// The websocket command table's handlers, registered by name.
//
// A handler runs on a blocking-pool thread (it may wait on the engine, the store or the disk) with
// the decoded request, and answers with its reply's "p" or with the refusal to send instead
// (handler_result.h); the dispatcher makes the reply of either. After a success the dispatcher
// publishes the command's event (for the commands that have one) with the reply as payload, to
// every socket but this one.
//
// The dispatcher owns the table of names, permissions and events and checks the permission before
// a handler runs; each group of commands registers its handlers through one Register function.
//
// Thread-safety: handlers run concurrently, also for one socket.
#pragma once

#include <map>
#include <string>

#include "web_client_api/handler_result.h"
#include "web_client_api/session.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

using HandlerFn = HandlerResult (*)(const InPacketT& in, SessionT& session);
using HandlerMap = std::map<std::string, HandlerFn>;

// One per group of commands; each adds its names to `handlers`.
void RegisterDataCommands(HandlerMap& handlers);       // getCP, addRow, ... findItems
void RegisterBaseCommands(HandlerMap& handlers);       // connectBase ... repairBase
void RegisterPropsUserCommands(HandlerMap& handlers);  // updateProps, user commands
void RegisterSeriesCommands(HandlerMap& handlers);     // addSeries ... getSeriesList
void RegisterGroupCommands(HandlerMap& handlers);      // tag groups and tag refs
void RegisterTaskCommands(HandlerMap& handlers);       // tasks and schedules

}  // namespace korvald::web_client_api
