// Requests on the web port of the real binary, sent as raw bytes: a malformed or oversized
// request gets its 4xx status and the connection closes (never silence), a well-formed one is
// answered with an HTTP/1.1 response line and leaves the connection in step; "Expect:
// 100-continue" is answered before the body is sent; absolute-form and asterisk-form targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/raw_http.h"
#include "integration/web_fixture.h"
#include "web_client_api/http_server.h"

namespace korvald::testing {
namespace {

using web_client_api::kMaxBodyBytes;
using web_client_api::kMaxHeadBytes;
using web_client_api::kMaxRequestLineBytes;

using HttpRequestsTest = WebTest;

const std::string kInfo = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// GET /info with the fields `fields` (each line ending in CRLF) and no Host of its own.
std::string InfoWith(const std::string& fields) {
  return "GET /info HTTP/1.1\r\n" + fields + "\r\n";
}

struct RequestCase {
  std::string name;
  std::string request;
  unsigned status;
  bool closes;
};

TEST_F(HttpRequestsTest, EachRequestGetsItsStatus) {
  // A request line of exactly the limit: "GET " + target + " HTTP/1.1".
  const std::string line_at_limit =
      "GET /info?" + std::string(kMaxRequestLineBytes - 19, 'a') + " HTTP/1.1";
  ASSERT_EQ(line_at_limit.size(), kMaxRequestLineBytes);
  const std::string cookie = "Cookie: c=" + std::string(12 * 1024, 'c') + "\r\n";
  const std::vector<RequestCase> cases = {
      {"no Host", InfoWith(""), 400, true},
      {"two Host lines", InfoWith("Host: a\r\nHost: a\r\n"), 400, true},
      {"Host with a blank", InfoWith("Host: a b\r\n"), 400, true},
      {"Host with a path", InfoWith("Host: a/b\r\n"), 400, true},
      {"Host with user info", InfoWith("Host: u@a\r\n"), 400, true},
      {"Host with a bad port", InfoWith("Host: a:8x\r\n"), 400, true},
      {"unclosed IPv6 literal", InfoWith("Host: [::1\r\n"), 400, true},
      {"two different lengths",
       "POST /login HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       true},
      {"negative length", "POST /login HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400,
       true},
      {"blank before a colon", InfoWith("Host: a\r\nAccept : */*\r\n"), 400, true},
      // A body whose length a proxy in front may read otherwise (the ground of request
      // smuggling): these were answered 200.
      {"coding that only ends like chunked", InfoWith("Host: a\r\nTransfer-Encoding: xchunked\r\n"),
       400, true},
      {"coding after chunked",
       InfoWith("Host: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n"), 400, true},
      {"coding after chunked on a second line",
       InfoWith("Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), 400, true},
      {"no chunked", InfoWith("Host: a\r\nTransfer-Encoding: gzip\r\n"), 400, true},
      {"chunked twice", InfoWith("Host: a\r\nTransfer-Encoding: chunked, chunked\r\n"), 400, true},
      {"a coding in HTTP/1.0", "GET /info HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", 400, true},
      {"chunked in HTTP/1.0", "GET /info HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, true},
      {"chunked and a length",
       InfoWith("Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"), 400,
       true},
      {"garbage before the request line", "\x01garbage\r\n" + kInfo, 400, true},
      {"asterisk target of a GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400, true},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, true},
      {"request line over the limit",
       "GET /info?a" + line_at_limit.substr(10) + "\r\nHost: a\r\n\r\n", 414, true},
      {"request line beyond the head limit",
       "GET /" + std::string(kMaxHeadBytes, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414, true},
      {"head over the limit",
       InfoWith("Host: a\r\nCookie: " + std::string(kMaxHeadBytes, 'c') + "\r\n"), 431, true},
      {"body over the limit",
       "POST /login HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) +
           "\r\n\r\n",
       413, true},
      // Well-formed requests.
      {"IPv6 literal with a port", InfoWith("Host: [::1]:7779\r\n"), 200, false},
      {"empty Host", InfoWith("Host:\r\n"), 200, false},
      {"a blank line before the request line", "\r\n" + kInfo, 200, false},
      {"request line at the limit", line_at_limit + "\r\nHost: a\r\n\r\n", 200, false},
      {"cookies over 8 KiB", InfoWith("Host: a\r\n" + cookie), 200, false},
      {"chunked body",
       InfoWith("Host: a\r\nTransfer-Encoding: gzip, Chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n", 200,
       false},
      {"HTTP/1.0 without Host", "GET /info HTTP/1.0\r\n\r\n", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp h(web_port_);
    h.Send(c.request);
    auto res = h.Read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.version(), 11);
    if (c.closes) {
      EXPECT_TRUE(h.Closed());
      continue;
    }
    // The connection is still in step: the next request is answered.
    h.Send(kInfo);
    EXPECT_EQ(h.Read().result_int(), 200u);
  }
}

TEST_F(HttpRequestsTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawHttp h(web_port_);
  h.Send("POST /login HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(h.Read().result_int(), 100u);
  h.Send("hello");
  auto res = h.Read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "");

  // A body that would be refused is refused before it is sent.
  h.Send("POST /login HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n");
  EXPECT_EQ(h.Read().result_int(), 413u);
  EXPECT_TRUE(h.Closed());
}

TEST_F(HttpRequestsTest, AbsoluteAndAsteriskTargets) {
  RawHttp h(web_port_);
  h.Send("GET http://127.0.0.1:" + std::to_string(web_port_) +
         "/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto info = h.Read();
  EXPECT_EQ(info.result_int(), 200u);
  EXPECT_NE(info.body().find("\"product\":\"zorb\""), std::string::npos) << info.body();

  // The path of an absolute-form target is cleaned like any other; the query is kept.
  h.Send("GET HTTP://other.host/a/../info?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto moved = h.Read();
  EXPECT_EQ(moved.result_int(), 301u);
  EXPECT_EQ(std::string(moved[http::field::location]), "/info?x=1");

  h.Send("OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto options = h.Read();
  EXPECT_EQ(options.result_int(), 200u);
  EXPECT_EQ(std::string(options["Access-Control-Allow-Methods"]),
            "POST, GET, OPTIONS, PUT, DELETE");
  EXPECT_EQ(options.count(http::field::location), 0u);
}

}  // namespace
}  // namespace korvald::testing
