// A small HTTP/1.1 client for the other servers of the comparison, so that what is timed is the
// server's work and the loopback, never a client program's start-up: one request per TCP
// connection ("Connection: close"); the reply ends where its own framing says (the chunked
// transfer coding, a Content-Length, else the end of the stream), since a server may keep the
// connection open whatever the request asked.
//
//   HttpCall   one request; the status code and the body
//   HttpParts  several requests at once, each on its own thread and connection (a read split
//              over parallel requests); timed from the first connect to the last reply's end
//   PostParts  the ingest of the comparison: every entry "part-*" of a folder is one stream on
//              its own thread; a file is posted whole, a folder has its files posted one after
//              the other in name order. Every body is read into memory before the clock starts;
//              every reply must have a 2xx status. With a count query, the same clock then runs
//              on until the query's reply holds the expected text, polled every 50 ms for at
//              most 120 s (each poll after the flush request, when there is one), so that "every
//              row stored" is timed without the load client's start.
//
// Thread-safety: each call stands alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

struct PartRequest {
  std::string target;
  std::string body;  // a POST when not empty, else a GET
  BodySink sink;     // where the reply's body goes; nullptr drops it
};

struct PartsFigures {
  double seconds = 0;
  int64_t bytes_sent = 0;      // request bodies
  int64_t bytes_received = 0;  // reply bodies
};

// Every request must be answered with a 2xx status.
Result<PartsFigures> HttpParts(const std::string& host, int port,
                               const std::vector<PartRequest>& requests);

// A request whose reply shows that the rows are stored: `expect` occurs in its body. A server
// that holds acknowledged rows back from its queries for a while may name a request that makes
// them visible at once (`flush_target`, a GET): it is sent before each count.
struct CountQuery {
  std::string flush_target;
  std::string target;
  std::string body;  // a POST when not empty, else a GET
  std::string expect;
};

struct PostFigures {
  double post_s = 0;     // from the first post to the last reply
  double counted_s = 0;  // from the first post until the count query holds, when one was given
  int64_t bytes = 0;     // request bodies
};

Result<PostFigures> PostParts(const std::string& host, int port, const std::string& target,
                              const std::string& dir, const CountQuery* count = nullptr);

}  // namespace korvald::load
