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
// kMaxFrameBytes (a larger one ends the socket) and hands each to a worker on the blocking pool.
// A worker decodes the frame, dispatches it (dispatcher.h) and queues the encoded reply in the
// frame type of the request (replies may leave in another order than their requests; clients
// match them by "id"). The socket's observer on the event bus queues {"type":<kind>,"event":
// <payload>} text frames; it never blocks. One writer writes the queued frames in turn under the
// socket lock's discipline, each within kWriteDeadline (http_common.h); a write that misses it
// closes the socket.
//
// What sockets may hold, so that no client that reads or sends slowly takes the memory or the
// blocking pool from the others (the reader waits, and the client's further frames wait in TCP):
//   - a message not whole in its first kFirstPieceBytes takes kMaxFrameBytes of its account's
//     share of frame bytes (kAccountFrameBytes) and of everyone's (kTotalFrameBytes) before its
//     rest is read, waiting while either lacks room; once read it holds its own size until its
//     worker has decoded it. Its rest must arrive within kRequestTimeout (http_server.h) of the
//     share being taken, or the socket is closed. An idle socket holds nothing.
//   - at most kMaxSocketWorkers workers of one socket, kMaxWorkers of one account and
//     kTotalWorkers of all run or wait for the pool at once.
//   - no message is read while the replies waiting for the writer (the one being written
//     included) hold kMaxQueuedReplyBytes or more, nor while any wait and those of all sockets
//     together hold kTotalQueuedReplyBytes; the workers already running still queue theirs.
//   - events: at most kMaxQueuedEvents events, of kMaxQueuedEventBytes in all (an event that
//     finds none waiting is taken however large), wait for one socket; one more closes it.
// The lines a socket's client can make the server repeat (an undecodable frame, an unencodable
// reply, a failed write, a full event queue, a late message, a failed upgrade) are logged once a
// minute per account and client address and kind of line, with the count held back.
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
// What of a message is read before it takes a share of frame bytes: most requests fit.
inline constexpr size_t kFirstPieceBytes = 4096;
// Four messages of the largest size at once.
inline constexpr size_t kAccountFrameBytes = 4 * kMaxFrameBytes;
inline constexpr size_t kTotalFrameBytes = 32 * kMaxFrameBytes;
// Workers of one socket: as many as the blocking pool runs at once on a small machine; more would
// only wait in the pool's queue, and their replies for the writer.
inline constexpr size_t kMaxSocketWorkers = 8;
inline constexpr size_t kMaxWorkers = 64;
inline constexpr size_t kTotalWorkers = 1024;
// Enough for the writer to stay busy; a slower client gets its replies as it takes them.
inline constexpr size_t kMaxQueuedReplyBytes = 4u << 20;
inline constexpr size_t kTotalQueuedReplyBytes = 256u << 20;
inline constexpr size_t kMaxQueuedEvents = 1024;
inline constexpr size_t kMaxQueuedEventBytes = 16u << 20;

// Answers the upgrade request `req` on `stream` (401 without a live uid) and runs the socket.
boost::asio::awaitable<void> RunWsChannel(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> req, service::PeerT peer,
    const DispatcherT& dispatcher);

// Closes every open socket (shutdown); their teardowns follow.
void CloseAllWs();

}  // namespace korvald::web_client_api
