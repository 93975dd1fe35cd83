// The websocket command table and its dispatcher.
//
// Every command name of the channel is listed with the permission flag it needs and the event it
// publishes after a success. A frame's reply is made here: the socket's account is looked up by its
// ID and the login the socket opened with (gone, disabled or renamed: no reply at all); an unknown
// name, or a listed one whose handler is not registered, gets the bad-packet reply with "p" null; a
// missing permission gets the permission-denied reply and runs nothing; otherwise the handler (or
// an inline command: "ping", "getBaseList", "getPropsList", "getServerInfo") runs, and after a
// success the command's event is published to every other socket, with a copy of the reply as
// payload, before the reply is returned.
//
// Thread-safety: the table is built once by Init (or a test's constructor) and read-only after;
// Dispatch may run on any number of threads at once.
#pragma once

#include <optional>
#include <string>

#include "web_client_api/commands.h"

namespace korvald::web_client_api {

class DispatcherT {
 public:
  // The inline commands plus `handlers` (the registered command groups).
  explicit DispatcherT(HandlerMap handlers);

  // The reply to `in` for `session`, or none when the frame is dropped (account gone, disabled
  // or renamed).
  std::optional<OutPacketT> Dispatch(const InPacketT& in, SessionT& session) const;

  bool Registered(const std::string& cmd) const { return handlers_.count(cmd) != 0; }

 private:
  HandlerMap handlers_;
};

// Every command group registered.
HandlerMap AllHandlers();

}  // namespace korvald::web_client_api
