/*
 * Builds and writes the reply forms. ErrorPacket frames a text as an error packet, SendAck writes
 * the one-byte acknowledgement, and SendPacket writes a finished data packet and frees its writer.
 * The SendError overloads turn an error into its text and write it. A failed write becomes
 * WriteFailed's Io error, tagged with the write-failure context, so IsWriteFailure recognises it
 * after it has been logged once.
 */
#include "tcp_clien_api/replies.h"

#include "Velkorn/logger/logger.h"
#include "tcp_clien_api/framing.h"

namespace korvald::tcp_clien_api {

std::vector<uint8_t> ErrorPacket(std::string_view text) {
  auto w = lintra::LintraT::NewFlow(static_cast<int8_t>(kResponseBad),
                                    text.empty() ? 0 : static_cast<int64_t>(4 + text.size()));
  w.AddString(text);
  auto p = w.GetPack();
  return std::vector<uint8_t>(p.begin(), p.end());
}

asio::awaitable<error_code> SendAck(StreamI& s) {
  static const uint8_t kAck[1] = {kResponseGood};
  co_return co_await s.Write(kAck);
}

asio::awaitable<error_code> SendPacket(StreamI& s, lintra::LintraT& packet) {
  auto bytes = packet.GetPack();
  error_code ec = co_await s.Write(bytes);
  // The writer is freed whether or not the write succeeded.
  packet.Free();
  co_return ec;
}

namespace {
constexpr std::string_view kWriteFailed = "error write response";
}  // namespace

cust_error::Error WriteFailed(const error_code& ec) {
  std::string text = ReadErrorText(ec);
  const std::string line = std::string(kWriteFailed) + " " + text;
  // A peer that has left is logged at INFO, any other failure at ERROR.
  if (PeerLeft(ec)) {
    LOG_INFO(line);
  } else {
    LOG_ERROR(line);
  }
  return cust_error::Error::Io(text).WithContext(std::string(kWriteFailed));
}

bool IsWriteFailure(const cust_error::Error& e) {
  // Matches both the Io kind and the exact context text WriteFailed attaches.
  return e.kind() == cust_error::Error::Kind::kIo && e.Context() == kWriteFailed;
}

asio::awaitable<cust_error::Status> SendError(StreamI& s, std::string_view text) {
  LOG_DEBUG("SendError", text);
  std::vector<uint8_t> bytes = ErrorPacket(text);
  if (error_code ec = co_await s.Write(bytes)) co_return cust_error::Fail(WriteFailed(ec));
  co_return cust_error::Status{};
}

asio::awaitable<cust_error::Status> SendError(StreamI& s, const cust_error::Error& err) {
  std::string text = err.Message();
  co_return co_await SendError(s, text);
}

asio::awaitable<cust_error::Status> SendError(StreamI& s, const cust_error::PrjError& err) {
  std::string text = err.Error();
  co_return co_await SendError(s, text);
}

}  // namespace korvald::tcp_clien_api
