// The web client API: HTTP login, information and query endpoints, the static web client and the
// websocket channel, on the configured web address and port (default 7779).
//
// Start listens on the configured address (the section's, else the top-level one) and port
// (0: 7779) and returns at once; the server runs on the process's io_context. A listener that
// cannot open is Start's error ("listen tcp <host:port>: <reason>"); the entry point logs it and
// the process runs on without the web API. Stop closes the listener, every connection and
// websocket, and returns once all have ended. Called once each by the entry point.
#pragma once

#include <string>

#include "cust_error/error.h"

namespace korvald::web_client_api {

extern std::string MainVersion;

cust_error::Status Start();
// Stops taking requests and closes the websocket sessions.
void Stop();

}  // namespace korvald::web_client_api
