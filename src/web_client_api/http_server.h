// The HTTP/1.1 server of the web client API: one coroutine per connection, GET requests routed on
// the first segment of the cleaned path ("login", "info", "api/<command>", "ws", else the static
// client). A path that is not in clean form is redirected (301) to its clean form; a request
// whose method is not GET gets the cross-origin headers, 200 and an empty body. Request heads are
// limited to 8 KiB and bodies to 1 MiB (the connection closes beyond them).
//
// Lifecycle: StartHttp listens (false, with the error logged, when it cannot) and serves on the
// runtime's io_context; StopHttp closes the listener and every connection and websocket, then
// waits until all have ended. Thread-safety: both are called once each, from the entry point.
#pragma once

#include <string>

namespace korvald::web_client_api {

bool StartHttp(const std::string& host, int64_t port);
void StopHttp();

}  // namespace korvald::web_client_api
