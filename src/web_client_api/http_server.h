// The HTTP/1.1 server of the web client API: one coroutine per connection, GET requests routed on
// the first segment of the cleaned path ("login", "info", "api/<command>", "ws", else the static
// client). A path that is not in clean form is redirected (301) to its clean form; a request
// whose method is not GET gets the cross-origin headers, 200 and an empty body. Request heads are
// limited to 8 KiB and bodies to 1 MiB (the connection closes beyond them).
//
// Idle clients cannot take every descriptor: a connection closes when a request does not arrive
// whole within kRequestTimeout of the previous answer (or of the accept); connections, websockets
// included, are limited to a quarter of the process's descriptor limit (kMinConnections ..
// kMaxConnections): at the limit a new connection closes the oldest one that waits for a request,
// or is closed itself when every connection is busy. While descriptors run out, the accept loop
// pauses (service/accept_backoff.h).
//
// Lifecycle: StartHttp listens (false, with the error logged, when it cannot) and serves on the
// runtime's io_context; StopHttp closes the listener and every connection and websocket, then
// waits until all have ended. Thread-safety: both are called once each, from the entry point.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace korvald::web_client_api {

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr size_t kMinConnections = 16;
inline constexpr size_t kMaxConnections = 4096;

bool StartHttp(const std::string& host, int64_t port);
void StopHttp();

}  // namespace korvald::web_client_api
