// A small HTTP/1.1 client for the other servers of the comparison, so that what is timed is the
// server's work and the loopback, never a client program's start-up: one request per TCP
// connection ("Connection: close"); the reply ends where its own framing says (the chunked
// transfer coding, a Content-Length, else the end of the stream), since a server may keep the
// connection open whatever the request asked.
//
//   HttpCall   one request; the status code and the body
//   PostParts  the ingest of the comparison: every entry "part-*" of a folder is one stream on
//              its own thread; a file is posted whole, a folder has its files posted one after
//              the other in name order. Every body is read into memory before the clock starts;
//              every reply must have a 2xx status.
//
// Thread-safety: each call stands alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "load/wire.h"

namespace korvald::load {

struct HttpReply {
  int status = 0;
  std::string body;  // empty when a sink took it
};

// Takes the reply's body piece by piece as it arrives; a failure ends the call.
using BodySink = std::function<Status(std::string_view)>;

// `target` is the request target as sent ("/write?db=bench"); an empty body is sent as none.
// The reply's body goes to `sink`, or into HttpReply::body when there is none.
Result<HttpReply> HttpCall(const std::string& host, int port, std::string_view method,
                           std::string_view target, std::string_view body,
                           const BodySink& sink = nullptr);

// Returns the wall seconds from the first post to the last reply.
Result<double> PostParts(const std::string& host, int port, const std::string& target,
                         const std::string& dir);

}  // namespace korvald::load
