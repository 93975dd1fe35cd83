// The websocket command channel of one socket, from the accepted upgrade to the teardown.
//
// The upgrade is refused with 401 without a live uid, with 400 when the request does not carry
// exactly one Sec-WebSocket-Key of 16 bytes in base64 (other faults of the upgrade request are
// answered by the handshake itself), and with 429 when the account already holds its share of
// sockets, or all accounts together theirs (service/descriptor_limits.h: the rest of the web
// port's connections stays for requests and logins); a refusal is logged once a minute per
// account and address. Refusals and the upgrade's answer are written within kWriteDeadline. Each
// message leaves as one frame.
//
// Per socket: the reader (the request's own coroutine) reads whole messages of at most
// kMaxFrameBytes (a larger one ends the socket) and hands each to a worker on the blocking pool;
// at most kMaxWorkers run at once, the reader waiting for a free one. A worker decodes the frame,
// dispatches it (dispatcher.h) and queues the encoded reply in the frame type of the request
// (replies may leave in another order than their requests; clients match them by "id"). The
// socket's observer on the event bus queues {"type":<kind>,"event":<payload>} text frames; it
// never blocks (a socket whose event queue is full is closed). One writer writes the queued
// frames in turn under the socket lock's discipline, each within kWriteDeadline (http_common.h);
// a write that misses it closes the socket.
//
// A socket acts for the account of its uid by the account's ID and the login it opened with. A
// socket whose account is gone, disabled or renamed gets no reply to its frames (dispatcher.h)
// and is closed by the account watch (users/account_watch.h). A uid whose account is gone or
// disabled, or has changed its login or password since the uid was issued, opens no socket.
//
// Teardown: the uid's entry loses its account (as soon as the client's close frame arrives,
// before the close is answered, so that a client that has seen its socket close can never open
// another with the uid), replies stop, the running workers are waited for, the held bases are
// released, the observer is detached and the socket is closed.
//
// Thread-safety: RunWsChannel runs on the connection's strand; CloseAllWs from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/peer.h"

namespace korvald::web_client_api {

class DispatcherT;

inline constexpr size_t kMaxFrameBytes = 16u << 20;
inline constexpr size_t kMaxWorkers = 64;
inline constexpr size_t kMaxQueuedEvents = 1024;

// Answers the upgrade request `req` on `stream` (401 without a live uid) and runs the socket.
boost::asio::awaitable<void> RunWsChannel(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> req, service::PeerT peer,
    const DispatcherT& dispatcher);

// Closes every open socket (shutdown); their teardowns follow.
void CloseAllWs();

}  // namespace korvald::web_client_api
