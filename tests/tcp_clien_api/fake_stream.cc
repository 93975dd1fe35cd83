/*
 * Serves FakeStream's reads from the given input, advancing a cursor by at most one piece per
 * call, and collects its writes in arrival order; once closed, both calls fail with a
 * bad-descriptor error. The helpers build big-endian lengths, length-prefixed text, request
 * packets and error replies.
 */
#include "tcp_clien_api/fake_stream.h"

#include <algorithm>
#include <cstring>

namespace korvald::tcp_clien_api::testing {

asio::awaitable<IoResult> FakeStream::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
  if (pos_ >= in_.size()) co_return IoResult{asio::error::eof, 0};
  // Each read takes the smallest of the caller's buffer, the piece size and what remains: 10 bytes
  // with piece 4 read as 4, 4, 2, then eof.
  size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
  std::memcpy(buf.data(), in_.data() + pos_, n);
  pos_ += n;
  co_return IoResult{{}, n};
}

asio::awaitable<error_code> FakeStream::Write(std::span<const uint8_t> bytes) {
  if (closed_) co_return asio::error::bad_descriptor;
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  co_return error_code{};
}

void PutLen(std::vector<uint8_t>& b, uint32_t n) {
  // Highest byte first: 8 becomes 0, 0, 0, 8.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(n >> s));
}

void PutText(std::vector<uint8_t>& b, const std::string& s) {
  PutLen(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

std::vector<uint8_t> Packet(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b;
  PutLen(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::vector<uint8_t> ErrorBytes(const std::string& text) {
  std::vector<uint8_t> b{0x01};
  // The length covers the text's own 4-byte length field plus the text: "ab" gives 0x01, 0,0,0,6,
  // 0,0,0,2, 'a','b'.
  PutLen(b, static_cast<uint32_t>(4 + text.size()));
  PutText(b, text);
  return b;
}

}  // namespace korvald::tcp_clien_api::testing
