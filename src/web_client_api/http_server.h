// The HTTP/1.1 server of the web client API: one coroutine per connection, GET requests routed on
// the first segment of the cleaned path ("login", "info", "api/<command>", "ws", else the static
// client), with the path's escapes decoded per segment (http_common.h). The target may be in
// origin or absolute form (request_head.h). A path that is not in clean form is redirected (301)
// to its clean form; a request whose method is not GET gets the cross-origin headers, 200 and an
// empty body, except HEAD of a static file, which gets the head of the GET reply (its length
// included) without the body. Every response says HTTP/1.1; a 1.0 request keeps its connection
// only when it asks to.
//
// A malformed or oversized request is refused with its status (400, 413, 414, 431; see
// request_head.h) and the connection closes. "Expect: 100-continue" is answered at once when the
// head passes. TCP_NODELAY is set on every accepted socket.
//
// No client can hold the port: a connection closes when a request does not arrive whole within
// kRequestTimeout of the previous answer (or of the accept), and when a reply is not taken within
// kWriteDeadline (http_common.h). Connections, websockets included, are limited to a quarter of
// the process's descriptor limit, and the plain connections of one client address to a quarter of
// that (service/descriptor_limits.h). A connection waits from its accept, or the end of its
// previous reply, until a request has come whole: one whose request is sent in part, and never
// finished, waits too; one whose next head is already read in (it pipelines) does not. At the
// address's cap a new connection closes that address's connection that has waited longest (one
// accepted and not started yet ends as it starts), at the server's limit the one of any address;
// when none waits, the new one is closed at once and the refusal logged, once a minute per
// address. An accepted socket that would take a descriptor kept in reserve for the bases is
// closed at once; while descriptors run out, the accept loop pauses (service/accept_backoff.h).
//
// Lifecycle: StartHttp listens (the error "listen tcp <host:port>: <reason>" when it cannot) and
// serves on the runtime's io_context; StopHttp closes the listener and every connection and
// websocket, then waits until all have ended. Thread-safety: both are called once each, from the
// entry point.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "cust_error/error.h"

namespace korvald::web_client_api {

inline constexpr std::chrono::seconds kRequestTimeout{30};
// A request line (method, target and version, without its CRLF) longer than this gets 414.
inline constexpr size_t kMaxRequestLineBytes = 8 * 1024;
// A request head (request line and fields, up to the blank line) longer than this gets 431: room
// for a browser's cookies well beyond 8 KiB.
inline constexpr size_t kMaxHeadBytes = 32 * 1024;
// A request body longer than this gets 413.
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

cust_error::Status StartHttp(const std::string& host, int64_t port);
void StopHttp();

}  // namespace korvald::web_client_api
