// MemStream: the TCP benchmarks' in-memory connection. Reads hand out one buffer of requests (the
// caller keeps it alive until the next Feed), then the end of the stream; replies, written or
// held as the socket stream holds them, are gathered in order.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "service/peer.h"
#include "tcp_clien_api/stream.h"

namespace korvald::tcp_clien_api {

class MemStream : public StreamI {
 public:
  asio::awaitable<IoResult> ReadSome(std::span<uint8_t> buf) override {
    if (pos_ >= in_.size()) co_return IoResult{asio::error::eof, 0};
    const size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<error_code> Write(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    co_return error_code{};
  }
  error_code SetDeadline(std::chrono::steady_clock::duration) override { return {}; }
  error_code ClearDeadline() override { return {}; }
  void Close() override {}
  const service::PeerT& Peer() const override { return peer_; }
  bool TryHold(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }

  // The requests of the next run, read from the start; the replies so far are dropped.
  void Feed(std::span<const uint8_t> in) {
    in_ = in;
    pos_ = 0;
    out_.clear();
  }
  const std::vector<uint8_t>& out() const { return out_; }

 private:
  const service::PeerT peer_{"127.0.0.1:1", "127.0.0.1"};
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::vector<uint8_t> out_;
};

}  // namespace korvald::tcp_clien_api
