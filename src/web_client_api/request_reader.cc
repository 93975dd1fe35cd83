/*
 * Reads one HTTP request's head and body into a Beast parser, and writes refusal replies.
 * ReadRequest consumes empty lines with SkipEmptyLines, reads the head and lets RefuseHead judge
 * it. It then sends 100 Continue when asked and reads the body. A failed head or body read goes
 * through Failed, which turns the error and the parser's state into a refusal status or kGone. The
 * flat_buffer belongs to the caller and can keep bytes read past this request. Refuse writes a
 * status reply, shuts the send side, then drains input within a time and size bound.
 */
#include "web_client_api/request_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <string_view>

#include "web_client_api/http_common.h"
#include "web_client_api/http_server.h"
#include "web_client_api/request_head.h"

namespace korvald::web_client_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// A view over the readable bytes that consume, prepare and commit invalidate, so SkipEmptyLines
// takes a new one after each.
std::string_view Buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Passes over CRLF (or bare LF) lines before a request line; false when the peer went first.
asio::awaitable<bool> SkipEmptyLines(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    std::string_view have = Buffered(buffer);
    size_t skip = 0;
    for (;;) {
      // Example: buffered "\r\n\nGET" drops three bytes and leaves "GET". A lone "\r" stops the
      // scan because its "\n" may still be on the way.
      if (have.substr(skip, 2) == "\r\n") {
        skip += 2;
      } else if (have.substr(skip, 1) == "\n") {
        skip += 1;
      } else {
        break;
      }
    }
    buffer.consume(skip);
    have = Buffered(buffer);
    // A single leftover "\r" is not a request byte yet, so more is read before deciding.
    if (!have.empty() && have != "\r") co_return true;
    // Any read error, end of stream included, means the peer left before a request.
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), as_tuple(use_awaitable));
    if (ec) co_return false;
    buffer.commit(n);
  }
}

ReadOutcomeT Failed(const beast::error_code& ec,
                    const http::request_parser<http::string_body>& parser) {
  // The parser has read the request line once it holds a target.
  std::optional<size_t> line;
  // RequestLineSize is asked only once a target exists, so a failure inside the request line
  // passes no size.
  if (!parser.get().target().empty()) line = RequestLineSize(parser.get());
  if (auto status = RefuseFailedRead(ec, line)) {
    return ReadOutcomeT{ReadOutcomeT::kRefused, *status};
  }
  // An error RefuseFailedRead has no status for is answered with nothing and the connection counts
  // as gone.
  return ReadOutcomeT{ReadOutcomeT::kGone};
}

}  // namespace

asio::awaitable<ReadOutcomeT> ReadRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          http::request_parser<http::string_body>& parser) {
  // Limits are set before any read, so an oversized head or body ends the read with an error.
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(kMaxBodyBytes);
  if (!co_await SkipEmptyLines(stream, buffer)) co_return ReadOutcomeT{ReadOutcomeT::kGone};
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
  (void)n;
  if (ec) co_return Failed(ec, parser);
  // The head is judged before 100 Continue is sent or any body byte is read, so a refused request
  // never invites its body.
  if (auto status = RefuseHead(parser.get())) {
    co_return ReadOutcomeT{ReadOutcomeT::kRefused, *status};
  }
  // A parser already done after the head has no body to read, so neither 100 Continue nor a body
  // read happens.
  if (!parser.is_done()) {
    if (ExpectsContinue(parser.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(
          stream, asio::buffer(kContinue.data(), kContinue.size()), as_tuple(use_awaitable));
      (void)wn;
      // A failed interim write leaves the connection unusable, so it counts as gone, not refused.
      if (wec) co_return ReadOutcomeT{ReadOutcomeT::kGone};
    }
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    (void)bn;
    if (bec) co_return Failed(bec, parser);
  }
  co_return ReadOutcomeT{ReadOutcomeT::kRequest};
}

asio::awaitable<void> Refuse(beast::tcp_stream& stream, http::status status) {
  // The send side is shut even when the write failed, but the drain runs only after a successful
  // write.
  auto res = StatusReply(status);
  stream.expires_after(kWriteDeadline);
  auto [ec, n] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
  (void)n;
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (ec) co_return;
  // Bounded by time and by size: a peer that keeps sending is cut off.
  stream.expires_after(kLingerTime);
  size_t dropped = 0;
  auto sink = std::make_unique<char[]>(16384);
  // Each read takes up to 16384 bytes. The drain stops on the first error, which includes end of
  // stream and the kLingerTime deadline, or once kMaxBodyBytes have been dropped.
  while (dropped < kMaxBodyBytes) {
    auto [rec, rn] =
        co_await stream.async_read_some(asio::buffer(sink.get(), 16384), as_tuple(use_awaitable));
    if (rec) break;
    dropped += rn;
  }
  // The deadline is cleared so the caller's later use of the stream does not inherit the linger
  // timer.
  stream.expires_never();
}

}  // namespace korvald::web_client_api
