// Framing of request packets: a length field (4 bytes, big-endian, top bit clear: 0 to
// 2147483647) and that many payload bytes, read through the connection's buffered reader.
//
// A payload is read as its bytes arrive, never by allocating the announced length up front, and
// only up to kMaxPacketSize bytes: a longer packet is read past without being kept (so the next
// command starts where the client put it) and fails with "request packet too large". Given a
// RequestBytesT, what a payload holds is charged against its account's share as it grows
// (request_bytes.h); a refused charge fails the read with the refusal's text.
//
// Error texts (plain, no code): "error read len packet <read error>", "invalid packet len",
// "EOF" (end of stream inside a payload), "Read error - <read error>\n".
//
// Thread-safety: used by the connection's coroutine only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cust_error/error.h"
#include "tcp_clien_api/reader.h"
#include "tcp_clien_api/request_bytes.h"

namespace korvald::tcp_clien_api {

// The largest payload a request may carry: far above any command's need (a batch of rows of
// this size holds some 500 000 rows) and small enough that a connection cannot pin much memory.
inline constexpr int64_t kMaxPacketSize = int64_t{16} << 20;
// getBuff reads in steps of this many bytes.
inline constexpr size_t kReadStep = 1024;

// A request that lies whole in `bytes` (bytes read and not yet taken): its code (1 byte), then a
// request packet. None when the bytes hold less, or when the length is invalid (the reader's
// GetLenPacket then reports it).
struct WholeFrame {
  static constexpr size_t kHead = 5;  // the code and the payload length
  uint8_t code = 0;
  std::span<const uint8_t> payload;
  size_t Size() const { return kHead + payload.size(); }
};
std::optional<WholeFrame> FrameIn(std::span<const uint8_t> bytes);

// The text of a network read failure ("EOF" for the end of the stream).
std::string ReadErrorText(const error_code& ec);
// Whether a read or write failed because the client is gone (it closed or reset its end, or the
// server closed the socket): the end of a connection, no fault of the server.
bool PeerLeft(const error_code& ec);

asio::awaitable<cust_error::Result<int32_t>> GetLenPacket(BufReaderT& r);
// Appends exactly `length` bytes to `out`; on failure `out` holds what arrived.
asio::awaitable<cust_error::Status> GetBuff(std::vector<uint8_t>& out, BufReaderT& r,
                                            int64_t length, RequestBytesT* charge = nullptr);
// One request packet's payload.
asio::awaitable<cust_error::Result<std::vector<uint8_t>>> GetPacket(
    BufReaderT& r, int64_t max_size = kMaxPacketSize, RequestBytesT* charge = nullptr);
// Reads a request packet and drops it without keeping its bytes.
asio::awaitable<cust_error::Status> SkipPacket(BufReaderT& r);

}  // namespace korvald::tcp_clien_api
