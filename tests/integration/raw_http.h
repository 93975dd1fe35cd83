// A raw connection to the web port of the real binary for the integration tests: bytes go out
// exactly as given (so a malformed request reaches the server as written), and responses are read
// back with a parser, each within a time-out. A response that does not arrive shows as status 0.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>

namespace korvald::testing {

class RawHttp {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  explicit RawHttp(int port) : stream_(io_) {
    stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                   static_cast<uint16_t>(port)));
  }

  // The client's own port.
  int LocalPort() const { return stream_.socket().local_endpoint().port(); }

  void Send(const std::string& bytes) {
    boost::beast::error_code ignored;
    boost::asio::write(stream_.socket(), boost::asio::buffer(bytes), ignored);
  }

  // The next response; `head` when it answers a HEAD request (no body follows its head).
  Response Read(bool head = false, std::chrono::seconds timeout = std::chrono::seconds(5)) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64u << 20);
    boost::beast::error_code ec;
    stream_.expires_after(timeout);
    http::async_read(stream_, buf_, parser, [&ec](boost::beast::error_code e, size_t) { ec = e; });
    Run();
    if (ec) {
      Response none;
      none.result(0u);
      return none;
    }
    return parser.release();
  }

  // True when the server ends the connection within the time-out (bytes still arriving are
  // passed over).
  bool Closed(std::chrono::seconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    buf_.clear();
    for (;;) {
      boost::beast::error_code ec;
      stream_.expires_at(end);
      stream_.async_read_some(buf_.prepare(4096),
                              [&ec](boost::beast::error_code e, size_t) { ec = e; });
      Run();
      buf_.clear();
      if (ec == boost::beast::error::timeout) return false;
      if (ec) return true;
    }
  }

 private:
  void Run() {
    io_.restart();
    io_.run();
  }

  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;
};

}  // namespace korvald::testing
