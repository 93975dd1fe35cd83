// StreamI: the byte stream of one client connection as the connection's handler sees it: reads
// of what has arrived, whole writes, a deadline that can be set and cleared, close. TcpStream is
// the socket form; tests put an in-memory stream in its place.
//
// Network outcomes (end of stream, reset, aborted, the deadline) are error codes, never
// exceptions; a read cut off by the deadline reports error::timed_out. Once a read has failed
// otherwise (end of stream, reset), every later read answers the same failure at once: the
// reactor would wait for a readiness edge that a reset socket never gives. A write goes out at
// once as far as the socket takes it, the rest asynchronously.
//
// Thread-safety: a stream belongs to its connection's coroutine and is used on that
// connection's strand only; Close may be called from any thread (it is posted to the strand).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/peer.h"

namespace korvald::tcp_clien_api {

namespace asio = boost::asio;
using boost::system::error_code;

struct IoResult {
  error_code ec;
  size_t n = 0;
};

class StreamI {
 public:
  virtual ~StreamI() = default;
  // Up to buf.size() bytes of what has arrived (waits for at least one).
  virtual asio::awaitable<IoResult> ReadSome(std::span<uint8_t> buf) = 0;
  // All of `bytes`, or the error that stopped the write.
  virtual asio::awaitable<error_code> Write(std::span<const uint8_t> bytes) = 0;
  // A deadline `d` from now for every read and write until it is set again or cleared.
  virtual error_code SetDeadline(std::chrono::steady_clock::duration d) = 0;
  virtual error_code ClearDeadline() = 0;
  virtual void Close() = 0;
  // The peer, named once (service/peer.h).
  virtual const service::PeerT& Peer() const = 0;
  // The peer's host and port ("192.0.2.7:50312").
  const std::string& RemoteAddress() const { return Peer().remote; }
  // While held, writes gather in the stream and leave together at the next Flush, at the next
  // read, or when the gathered bytes pass a bound, so that replies to pipelined requests share a
  // system call. A stream without gathering writes at once.
  virtual void HoldWrites(bool hold) { (void)hold; }
  virtual asio::awaitable<error_code> Flush() { co_return error_code{}; }
  // Flush, but only once the oldest held write has waited `age` or longer; younger ones stay
  // held. A stream without gathering has nothing held.
  virtual asio::awaitable<error_code> FlushOlderThan(std::chrono::steady_clock::duration age) {
    (void)age;
    co_return error_code{};
  }
  // Takes `bytes` among the held writes when writes are held and they fit there, without a
  // suspension; false (nothing taken) otherwise, and the caller writes them with Write.
  virtual bool TryHold(std::span<const uint8_t> bytes) {
    (void)bytes;
    return false;
  }
};

class TcpStream : public StreamI, public std::enable_shared_from_this<TcpStream> {
 public:
  // `peer`: named from the endpoint the accept gave; none to ask the socket (which no longer
  // knows it once the peer has reset the connection).
  explicit TcpStream(asio::ip::tcp::socket socket, std::optional<service::PeerT> peer = {});
  // Starts the deadline watcher; call once, right after construction.
  void Start();

  asio::awaitable<IoResult> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<error_code> Write(std::span<const uint8_t> bytes) override;
  error_code SetDeadline(std::chrono::steady_clock::duration d) override;
  error_code ClearDeadline() override;
  void Close() override;
  const service::PeerT& Peer() const override { return peer_; }
  void HoldWrites(bool hold) override { hold_ = hold; }
  asio::awaitable<error_code> Flush() override;
  asio::awaitable<error_code> FlushOlderThan(std::chrono::steady_clock::duration age) override;
  bool TryHold(std::span<const uint8_t> bytes) override;

 private:
  // The most bytes held before they are written.
  static constexpr size_t kGatherBytes = 64 * 1024;

  asio::awaitable<error_code> WriteNow(std::span<const uint8_t> bytes);
  void Hold(std::span<const uint8_t> bytes);  // appends to out_; the caller checked the bound
  asio::awaitable<void> Watch();
  void CloseOnStrand();
  error_code Fix(error_code ec) const;

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  service::PeerT peer_;
  bool timed_out_ = false;
  bool closed_ = false;
  error_code read_failed_;  // the failure of an earlier read, other than the deadline
  bool hold_ = false;
  std::vector<uint8_t> out_;                       // held writes
  std::chrono::steady_clock::time_point held_at_;  // when out_ last became non-empty
};

}  // namespace korvald::tcp_clien_api
