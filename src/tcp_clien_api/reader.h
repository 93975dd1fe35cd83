// BufReaderT: the buffered reader of one connection (4096 bytes). Every read of the connection,
// the command handlers' included, goes through it, so that bytes already buffered are never
// lost. Long reads fill the caller's buffer as the bytes arrive: nothing is allocated for bytes
// that have not come yet.
//
// Thread-safety: used by its connection's coroutine only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tcp_clien_api/stream.h"

namespace korvald::tcp_clien_api {

class BufReaderT {
 public:
  static constexpr size_t kSize = 4096;

  explicit BufReaderT(StreamI& stream) : stream_(stream), buf_(kSize) {}

  StreamI& stream() const { return stream_; }

  // One byte.
  asio::awaitable<IoResult> ReadByte(uint8_t& out);
  // Exactly out.size() bytes; on failure `n` tells how many arrived.
  asio::awaitable<IoResult> ReadFull(std::span<uint8_t> out);
  // Appends exactly `count` bytes to `out`, growing it only by what has arrived, in steps of at
  // most `step` bytes.
  asio::awaitable<IoResult> ReadAppend(std::vector<uint8_t>& out, size_t count, size_t step);
  // Reads and drops exactly `count` bytes.
  asio::awaitable<IoResult> Skip(uint64_t count);
  // Drops the bytes already buffered, without reading further.
  void DiscardBuffered() { pos_ = end_ = 0; }
  size_t Buffered() const { return end_ - pos_; }
  // Takes n of the buffered bytes (REQUIRES: n <= Buffered()).
  void Consume(size_t n) { pos_ += n; }
  // The bytes read from the socket and not yet taken, valid until the next call.
  std::span<const uint8_t> BufferedBytes() const {
    return std::span<const uint8_t>(buf_.data() + pos_, end_ - pos_);
  }

 private:
  // Refills the buffer when it is empty.
  asio::awaitable<error_code> Fill();

  StreamI& stream_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace korvald::tcp_clien_api
