// Reading one request from an HTTP connection, and refusing one.
//
// ReadRequest passes over empty lines before the request line, reads the head within the limits
// of http_server.h and checks it (request_head.h), sends "100 Continue" at once when the request
// expects it and has a body to send, then reads the body. The caller sets the deadline.
//
// Refuse answers with a plain-text status reply (written within kWriteDeadline), ends the sending
// side and then reads (and drops) what the peer still sends for up to kLingerTime, so that the
// reply is not lost to a reset of a connection with unread bytes.
//
// Thread-safety: on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>

namespace korvald::web_client_api {

inline constexpr std::chrono::seconds kLingerTime{2};

struct ReadOutcomeT {
  enum Kind { kRequest, kRefused, kGone } kind = kGone;
  boost::beast::http::status refusal = boost::beast::http::status::bad_request;  // kRefused
};

boost::asio::awaitable<ReadOutcomeT> ReadRequest(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::string_body>& parser);

boost::asio::awaitable<void> Refuse(boost::beast::tcp_stream& stream,
                                    boost::beast::http::status status);

}  // namespace korvald::web_client_api
