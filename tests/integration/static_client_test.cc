// The static web client of the real binary as a browser fetches it: content types by extension,
// range requests, conditional requests with the file's validators, percent-escapes decoded per
// path segment, and HEAD answered with the file's length and no body.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "integration/raw_http.h"
#include "integration/web_fixture.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Ten copies of "0123456789" make 100 bytes, so byte n is the digit n % 10. That is why
// "bytes=95-" yields "56789" and "bytes=90-1000" yields "0123456789" in the range cases.
std::string Digits() {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789";
  return s;
}

// Sets a file's modification time to `t` (Unix seconds).
void SetMtime(const fs::path& p, time_t t) {
  // Index 0 is the access time and index 1 the modification time; both are set to `t`. With
  // AT_FDCWD, a relative path resolves from the current folder. The ASSERT needs a void function,
  // so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The same instant is written in the three HTTP date forms in the conditional cases. One second
// before it is the `before` date.
constexpr time_t k2021 = 1609459200;  // Fri, 01 Jan 2021 00:00:00 GMT

class StaticClientTest : public WebTest {
 protected:
  // Each file's text tells which file was served. INDEX, APP and SPACED tell the escape cases
  // apart. The files that hold "x" are only checked for their content type.
  void BeforeStart() override {
    const fs::path client = dir_ / "client";
    fs::create_directories(client);
    std::ofstream(client / "index.html") << "INDEX";
    std::ofstream(client / "app.js") << "APP";
    std::ofstream(client / "a b.js") << "SPACED";
    std::ofstream(client / "data.bin") << Digits();
    // A fixed modification time makes Last-Modified and every date-based condition below
    // predictable.
    ASSERT_NO_FATAL_FAILURE(SetMtime(client / "data.bin", k2021));
    for (const char* name : {"m.mjs", "app.js.map", "s.css", "d.json", "i.svg", "i.png",
                             "favicon.ico", "f.woff2", "w.wasm"}) {
      std::ofstream(client / name) << "x";
    }
  }

  // Opens a new connection for each call and sends one request; the blank line sent after the
  // fields ends the head. The flag passed to Read is true only for HEAD.
  RawHttp::Response Fetch(const std::string& target, const Fields& fields = {},
                          const std::string& method = "GET") {
    RawHttp h(web_port_);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : fields) req += k + ": " + v + "\r\n";
    h.Send(req + "\r\n");
    return h.Read(method == "HEAD");
  }
};

// "/" is answered from index.html, hence its HTML type.
TEST_F(StaticClientTest, ContentTypeFollowsTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "text/html; charset=utf-8"},     {"/app.js", "text/javascript"},
      {"/m.mjs", "text/javascript"},         {"/app.js.map", "application/json"},
      {"/s.css", "text/css; charset=utf-8"}, {"/d.json", "application/json"},
      {"/i.svg", "image/svg+xml"},           {"/i.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},      {"/f.woff2", "font/woff2"},
      {"/w.wasm", "application/wasm"},
  };
  for (const auto& [target, type] : cases) {
    auto res = Fetch(target);
    EXPECT_EQ(res.result_int(), 200u) << target;
    EXPECT_EQ(std::string(res[http::field::content_type]), type) << target;
  }
}

// Absent headers read as an empty string, so an empty content_range asserts that no Content-Range
// was sent.
struct RangeCase {
  std::string range;
  unsigned status;
  std::string content_range;  // empty: none
  std::string body;           // for 206: the part sent
};

TEST_F(StaticClientTest, RangeRequests) {
  const std::string all = Digits();
  const std::vector<RangeCase> cases = {
      {"bytes=0-9", 206, "bytes 0-9/100", "0123456789"},
      {"bytes=95-", 206, "bytes 95-99/100", "56789"},
      {"bytes=-3", 206, "bytes 97-99/100", "789"},
      {"bytes=90-1000", 206, "bytes 90-99/100", "0123456789"},
      {"bytes=4-4", 206, "bytes 4-4/100", "4"},
      {"Bytes=0-0", 206, "bytes 0-0/100", "0"},
      {"bytes=0-99999999999999999999", 206, "bytes 0-99/100", all},
      {"bytes=100-", 416, "bytes */100", ""},
      {"bytes=-0", 416, "bytes */100", ""},
      {"bytes=200-300, 400-", 416, "bytes */100", ""},
      // Ranges that are not understood are ignored: the whole file.
      {"bytes=5-3", 200, "", all},
      {"items=0-1", 200, "", all},
      {"bytes=a-b", 200, "", all},
      {"bytes=0-1,5-6", 200, "", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = Fetch("/data.bin", {{"Range", c.range}});
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(std::string(res[http::field::content_range]), c.content_range);
    // A 416 body is not compared; only its status and Content-Range count.
    if (c.status != 416) {
      EXPECT_EQ(res.body(), c.body);
    }
  }

  // If-Range: the part only while the validator still names the file.
  const std::string etag(Fetch("/data.bin")[http::field::etag]);
  // The file's ETag is needed as a matching If-Range value below.
  ASSERT_FALSE(etag.empty());
  // The tag and the exact Last-Modified date both match, so they give 206. A weak form of the tag,
  // a stale tag or a later date does not match, and those requests get the whole file with 200.
  for (const auto& [if_range, status] :
       std::vector<std::pair<std::string, unsigned>>{{etag, 206},
                                                     {"Fri, 01 Jan 2021 00:00:00 GMT", 206},
                                                     {"\"stale\"", 200},
                                                     {"W/" + etag, 200},
                                                     {"Sat, 02 Jan 2021 00:00:00 GMT", 200}}) {
    EXPECT_EQ(Fetch("/data.bin", {{"Range", "bytes=0-0"}, {"If-Range", if_range}}).result_int(),
              status)
        << if_range;
  }
}

TEST_F(StaticClientTest, ConditionalRequests) {
  auto full = Fetch("/data.bin");
  ASSERT_EQ(full.result_int(), 200u);
  const std::string etag(full[http::field::etag]);
  // A strong tag is quoted, so it has at least two characters and starts with '"'.
  ASSERT_GE(etag.size(), 2u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(std::string(full[http::field::last_modified]), "Fri, 01 Jan 2021 00:00:00 GMT");
  EXPECT_EQ(std::string(full[http::field::accept_ranges]), "bytes");

  const std::string before = "Thu, 31 Dec 2020 23:59:59 GMT";
  // If-None-Match matches weak tags and "*". If-Match compares strongly: "W/" + etag fails with
  // 412, as does a date before the file's in If-Unmodified-Since.
  const std::vector<std::pair<Fields, unsigned>> cases = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "\"other\", " + etag}}, 304},
      {{{"If-None-Match", "W/" + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", "Fri, 01 Jan 2021 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Friday, 01-Jan-21 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Fri Jan  1 00:00:00 2021"}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      // If-None-Match decides alone when both are sent.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Fri, 01 Jan 2021 00:00:00 GMT"}},
       200},
      {{{"If-Match", etag}}, 200},
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", "\"other\""}}, 412},
      {{{"If-Match", "W/" + etag}}, 412},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", "Fri, 01 Jan 2021 00:00:00 GMT"}}, 200},
  };
  for (const auto& [fields, status] : cases) {
    // The trace names only the first field of each case.
    SCOPED_TRACE(fields.front().first + ": " + fields.front().second);
    auto res = Fetch("/data.bin", fields);
    EXPECT_EQ(res.result_int(), status);
    // A 304 repeats the ETag but sends no Content-Length and no body.
    if (status == 304) {
      EXPECT_EQ(res.body(), "");
      EXPECT_EQ(std::string(res[http::field::etag]), etag);
      EXPECT_EQ(res.count(http::field::content_length), 0u);
    }
    if (status == 200) {
      EXPECT_EQ(res.body(), Digits());
    }
  }
  // HEAD is conditional as GET is.
  EXPECT_EQ(Fetch("/data.bin", {{"If-None-Match", etag}}, "HEAD").result_int(), 304u);

  // A changed file no longer matches the old validators.
  ASSERT_NO_FATAL_FAILURE(SetMtime(dir_ / "client" / "data.bin", k2021 + 60));
  // The bytes are unchanged and only the time moved by 60 seconds, yet the tag differs, so the tag
  // depends on the modification time.
  auto changed = Fetch("/data.bin", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.result_int(), 200u);
  EXPECT_NE(std::string(changed[http::field::etag]), etag);
  EXPECT_EQ(
      Fetch("/data.bin", {{"If-Modified-Since", "Fri, 01 Jan 2021 00:00:00 GMT"}}).result_int(),
      200u);
}

// "%2F" is decoded inside its segment, so "/app.js%2Fx" names one file "app.js/x", which does not
// exist, and index.html ("INDEX") is served. Extra segments after a real file still serve that
// file.
TEST_F(StaticClientTest, EscapesDecodePerSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/app.js%2Fx", "INDEX"},  // one segment "app.js/x": no such file
      {"/app.js/x", "APP"},      // only the first segment names the file
      {"/app%2Ejs", "APP"},     {"/%61pp.js/x%2F", "APP"}, {"/a%20b.js", "SPACED"},
  };
  for (const auto& [target, body] : cases) {
    auto res = Fetch(target);
    EXPECT_EQ(res.result_int(), 200u) << target;
    EXPECT_EQ(res.body(), body) << target;
  }
  // Escaped dots are dots: the path is cleaned like its plain form.
  auto moved = Fetch("/x/%2E%2E/app.js");
  EXPECT_EQ(moved.result_int(), 301u);
  EXPECT_EQ(std::string(moved[http::field::location]), "/app.js");
}

// Both HEADs and the GET share one connection. "/nothing" reports length 5, the length of "INDEX",
// because a missing path is answered with index.html.
TEST_F(StaticClientTest, HeadGivesTheLengthAndNoBody) {
  RawHttp h(web_port_);
  for (const auto& [target, length] :
       std::vector<std::pair<std::string, std::string>>{{"/app.js", "3"}, {"/nothing", "5"}}) {
    h.Send("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto res = h.Read(true);
    EXPECT_EQ(res.result_int(), 200u) << target;
    EXPECT_EQ(std::string(res[http::field::content_length]), length) << target;
    EXPECT_FALSE(std::string(res[http::field::content_type]).empty()) << target;
  }
  // No body followed the heads: the next response on the connection is read in step.
  h.Send("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto res = h.Read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "APP");
}

}  // namespace
}  // namespace korvald::testing
