/*
 * Implements the connection's buffered reads. Every read method calls Fill, which asks the stream
 * for more bytes only once the buffered ones are all taken, then copies or skips the bytes from
 * pos_ up to end_. The header's Consume and DiscardBuffered move the same pos_/end_ cursor. A
 * stream read that returns no bytes and no error is reported as end of file.
 */
#include "tcp_clien_api/reader.h"

#include <algorithm>
#include <cstring>

namespace korvald::tcp_clien_api {

asio::awaitable<error_code> BufReaderT::Fill() {
  // Bytes are still buffered, so there is nothing to read.
  if (pos_ < end_) co_return error_code{};
  // Rewinding before the read lets the whole buffer be refilled.
  pos_ = end_ = 0;
  IoResult r = co_await stream_.ReadSome(buf_);
  if (r.n > 0) {
    end_ = r.n;
    co_return error_code{};
  }
  co_return r.ec ? r.ec : asio::error::eof;
}

asio::awaitable<IoResult> BufReaderT::ReadByte(uint8_t& out) {
  if (auto ec = co_await Fill()) co_return IoResult{ec, 0};
  out = buf_[pos_++];
  co_return IoResult{{}, 1};
}

asio::awaitable<IoResult> BufReaderT::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (auto ec = co_await Fill()) co_return IoResult{ec, got};
    // Each pass takes at most what is buffered, so a long read spans several fills.
    size_t n = std::min(out.size() - got, end_ - pos_);
    std::memcpy(out.data() + got, buf_.data() + pos_, n);
    pos_ += n;
    got += n;
  }
  co_return IoResult{{}, got};
}

asio::awaitable<IoResult> BufReaderT::ReadAppend(std::vector<uint8_t>& out, size_t count,
                                                 size_t step) {
  size_t got = 0;
  // A step of 0 is raised to 1, so the loop always advances.
  step = std::max<size_t>(step, 1);
  while (got < count) {
    if (auto ec = co_await Fill()) co_return IoResult{ec, got};
    // For example, count 10000, 4096 buffered, step 1024: each pass appends 1024 bytes, so `out`
    // grows only as data arrives.
    size_t n = std::min({count - got, end_ - pos_, step});
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
               buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    got += n;
  }
  co_return IoResult{{}, got};
}

asio::awaitable<IoResult> BufReaderT::Skip(uint64_t count) {
  uint64_t got = 0;
  while (got < count) {
    if (auto ec = co_await Fill()) co_return IoResult{ec, static_cast<size_t>(got)};
    // On failure, the count returned is the bytes skipped so far.
    size_t n = static_cast<size_t>(std::min<uint64_t>(count - got, end_ - pos_));
    pos_ += n;
    got += n;
  }
  co_return IoResult{{}, static_cast<size_t>(got)};
}

}  // namespace korvald::tcp_clien_api
