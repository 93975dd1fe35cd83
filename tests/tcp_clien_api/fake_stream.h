// An in-memory StreamI for the TCP tests: reads hand out the bytes given to it in pieces of a
// chosen size, then the end of the stream; writes are collected (held ones as they come: the
// order is what a client sees).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tcp_clien_api/stream.h"

namespace korvald::tcp_clien_api::testing {

class FakeStream : public StreamI {
 public:
  explicit FakeStream(std::vector<uint8_t> in, size_t piece = 4096)
      : in_(std::move(in)), piece_(piece) {}

  asio::awaitable<IoResult> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<error_code> Write(std::span<const uint8_t> bytes) override;
  error_code SetDeadline(std::chrono::steady_clock::duration) override { return {}; }
  error_code ClearDeadline() override { return {}; }
  void Close() override { closed_ = true; }
  const service::PeerT& Peer() const override {
    static const service::PeerT peer{"127.0.0.1:5000", "127.0.0.1"};
    return peer;
  }
  void HoldWrites(bool hold) override { hold_ = hold; }
  bool TryHold(std::span<const uint8_t> bytes) override {
    if (!hold_ || closed_) return false;
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }

  const std::vector<uint8_t>& out() const { return out_; }
  size_t consumed() const { return pos_; }
  bool closed() const { return closed_; }

 private:
  std::vector<uint8_t> in_;
  size_t piece_;
  size_t pos_ = 0;
  std::vector<uint8_t> out_;
  bool closed_ = false;
  bool hold_ = false;
};

// Runs a coroutine to its end on the tests' io_context and returns its result. The context lives
// for the whole process, as the server's does: a blocking-pool thread may still be inside its post
// back to the context when the coroutine has already ended.
template <typename T>
T RunSync(asio::awaitable<T> a) {
  static asio::io_context& io = *new asio::io_context();
  io.restart();
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

using Bytes = std::vector<uint8_t>;

// The one-byte reply of a command that succeeds with nothing to return.
inline const Bytes kAck{0x00};

// The parts one after the other.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Byte-building helpers: a big-endian 4-byte length, a text field, an error packet.
void PutLen(std::vector<uint8_t>& b, uint32_t n);
void PutText(std::vector<uint8_t>& b, const std::string& s);
// A request packet: length field and payload.
std::vector<uint8_t> Packet(const std::vector<uint8_t>& payload);
std::vector<uint8_t> ErrorBytes(const std::string& text);

}  // namespace korvald::tcp_clien_api::testing
