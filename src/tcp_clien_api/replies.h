// The three reply forms of the TCP protocol:
//   acknowledgement  0x00
//   data packet      0x00, payload length (4 bytes, big-endian), payload of field-stream fields
//   error packet     0x01, payload length (4 bytes, big-endian), one text field (4-byte length,
//                    bytes); an empty text is sent as the single byte 0x01
// A coded error's text is "#<code> <text>" (cust_error::Error::Message).
//
// Thread-safety: used by the connection's coroutine only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cust_error/error.h"
#include "lintra/lintra.h"
#include "tcp_clien_api/stream.h"

namespace korvald::tcp_clien_api {

inline constexpr uint8_t kResponseGood = 0x00;
inline constexpr uint8_t kResponseBad = 0x01;

// The bytes of an error packet carrying `text`.
std::vector<uint8_t> ErrorPacket(std::string_view text);

asio::awaitable<error_code> SendAck(StreamI& s);
// Writes a finished data packet (a LintraT writer of type 0).
asio::awaitable<error_code> SendPacket(StreamI& s, lintra::LintraT& packet);
// Writes an error packet; a failed write is logged as "error write response <error>" (INFO when
// the client is gone, PeerLeft, else ERROR) and returned as WriteFailed's error.
asio::awaitable<cust_error::Status> SendError(StreamI& s, std::string_view text);
asio::awaitable<cust_error::Status> SendError(StreamI& s, const cust_error::Error& err);
// Takes the catalogue entry itself, so that no error value is made inside the caller's await.
asio::awaitable<cust_error::Status> SendError(StreamI& s, const cust_error::PrjError& err);

// A failed reply write as a handler returns it: logged "error write response <text>", as above,
// and recognised by IsWriteFailure, so that no caller logs it again.
cust_error::Error WriteFailed(const error_code& ec);
bool IsWriteFailure(const cust_error::Error& e);

}  // namespace korvald::tcp_clien_api
