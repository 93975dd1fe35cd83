// The websocket handshake and frames of the real binary as raw bytes: a Sec-WebSocket-Key that
// is not 16 bytes in base64 is refused with 400; a big reply leaves as one whole frame; the
// server's HTTP and websocket sockets have Nagle's algorithm off.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integration/raw_http.h"
#include "integration/web_fixture.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Upgrade requests are written by hand, so a key can be malformed, doubled or missing, which a
// websocket client library would not send.
class WsFramesTest : public WebTest {
 protected:
  // The upgrade request of /ws with the key field `key_line` (a whole line, or empty for none).
  std::string Upgrade(const std::string& uid, const std::string& key_line) {
    // The uid travels as the Sec-WebSocket-Protocol value; `key_line` must end in its own CRLF,
    // and the final CRLF ends the header block.
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
           uid + "\r\n" + key_line + "\r\n";
  }
};

TEST_F(WsFramesTest, KeysThatAreNotSixteenBytesAreRefused) {
  const std::string uid = Login();
  for (const std::string& key : std::vector<std::string>{
           "abc",
           "AAAAAAAAAAAAAAAAAAAAAAAA",  // 18 bytes
           "dGhlIHNhbXBsZSBub25jZQ",    // padding missing
           "dGhlIHNhbXBsZSBub25jZQ=",
           "dGhlIHNhbXBsZSBub25j====",
           "!!!!!!!!!!!!!!!!!!!!!A==",
           "AAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       }) {
    // A fresh connection per key, so each response read answers that one request.
    RawHttp h(web_port_);
    h.Send(Upgrade(uid, "Sec-WebSocket-Key: " + key + "\r\n"));
    EXPECT_EQ(h.Read().result_int(), 400u) << key;
  }
  // Both a missing key and two well-formed keys in one request are refused.
  for (const std::string& lines : std::vector<std::string>{
           "",  // no key
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: "
           "AAAAAAAAAAAAAAAAAAAAAA==\r\n",
       }) {
    RawHttp h(web_port_);
    h.Send(Upgrade(uid, lines));
    EXPECT_EQ(h.Read().result_int(), 400u) << lines;
  }

  RawHttp h(web_port_);
  h.Send(Upgrade(uid, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  auto res = h.Read();
  EXPECT_EQ(res.result_int(), 101u);
  // The accept value is the one RFC 6455 derives from this key, and the uid comes back as the
  // chosen subprotocol.
  EXPECT_EQ(std::string(res["Sec-WebSocket-Accept"]), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(std::string(res[http::field::sec_websocket_protocol]), uid);
}

// Reads exactly n bytes from a connected socket (fewer when it ends).
std::string RecvExactly(int fd, size_t n) {
  // recv may return fewer bytes than asked, so it loops; 0 (peer closed) or an error stops it, and
  // the shortened result tells the caller.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// One frame as the server sent it.
struct RawFrame {
  // These stay false and -1 when the two header bytes never arrive, so a caller's checks on fin
  // and opcode fail.
  bool fin = false;
  int opcode = -1;
  std::string payload;
};

RawFrame ReadFrame(int fd) {
  RawFrame f;
  std::string h = RecvExactly(fd, 2);
  if (h.size() != 2) return f;
  // Byte 0 holds FIN in its top bit and the opcode in its low four; the low seven bits of byte 1
  // give the length, and the mask bit is dropped since server frames carry no mask key.
  const auto b0 = static_cast<uint8_t>(h[0]), b1 = static_cast<uint8_t>(h[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0f;
  uint64_t len = b1 & 0x7f;
  // 126 and 127 mean the real length follows big-endian in 2 or 8 bytes: for b1 = 0x7E followed by
  // 0x12 0x34, len becomes 0x1234 = 4660.
  const size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (ext != 0) {
    std::string e = RecvExactly(fd, ext);
    len = 0;
    for (char c : e) len = (len << 8) | static_cast<uint8_t>(c);
  }
  f.payload = RecvExactly(fd, len);
  return f;
}

// A masked client text frame.
std::string ClientFrame(const std::string& payload) {
  std::string f;
  // 0x81 is FIN plus the text opcode; each length byte carries 0x80 because client frames must be
  // masked.
  f += static_cast<char>(0x81);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    // Lengths of 126 and more take the 16-bit form, which covers payloads up to 65535 bytes.
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

TEST_F(WsFramesTest, ABigReplyIsOneWholeFrame) {
  auto a = Open(Login());
  ASSERT_TRUE(a);
  auto add = a->Command(
      {{"cmd", "addBase"},
       {"id", "1"},
       {"p",
        {{"baseName", "fb"}, {"db_size", "64mb"}, {"path", (dir_.path() / "bases").string()}}}});
  ASSERT_EQ(add["code"], 0) << add;
  auto series =
      a->Command({{"cmd", "addSeries"},
                  {"id", "2"},
                  {"p", {{"baseName", "fb"}, {"SeriesInst", {{"id", "1"}, {"type", 10}}}}}});
  ASSERT_EQ(series["code"], 0) << series;
  for (int i = 0; i < 200; ++i) {
    auto r = a->Command({{"cmd", "addRow"},
                         {"id", "r"},
                         {"p",
                          {{"baseName", "fb"},
                           {"seriesId", "1"},
                           {"time", 1000 + i},
                           {"q", 192},
                           {"value", i * 0.5}}}});
    ASSERT_EQ(r["code"], 0) << r;
  }

  auto b = Open(Login());
  ASSERT_TRUE(b);
  // The request goes out on b's raw descriptor so that the reply's frame headers can be read as
  // bytes, outside the websocket stream.
  const int fd = b->ws.next_layer().native_handle();
  const std::string request =
      json{{"cmd", "getRange"},
           {"id", "big"},
           {"p", {{"baseName", "fb"}, {"seriesId", "1"}, {"timeMin", 0}, {"timeMax", 100000}}}}
          .dump();
  const std::string frame = ClientFrame(request);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  for (;;) {
    RawFrame f = ReadFrame(fd);
    ASSERT_TRUE(f.fin) << "a message in fragments";
    ASSERT_EQ(f.opcode, 1);
    auto j = json::parse(f.payload, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << f.payload.substr(0, 200);
    // Events may come before the reply, and each of them must also be a single whole text frame.
    if (j.contains("type")) continue;  // an event
    EXPECT_EQ(j["id"], "big");
    ASSERT_EQ(j["code"], 0) << j;
    EXPECT_EQ(j["p"]["Data"]["Recs"].size(), 200u);
    EXPECT_GT(f.payload.size(), 4096u);
    break;
  }
}

// The server's socket whose peer is the local port `port` of this process, taken from the
// server with pidfd_getfd; nullopt when that is not permitted here.
std::optional<int> ServerSocketOf(pid_t server, int port) {
  // A failing pidfd_open gives nullopt at once; a descriptor that pidfd_getfd cannot copy is
  // passed over, and nullopt also comes when no socket matches.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  if (pidfd < 0) return std::nullopt;
  std::optional<int> found;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(server) + "/fd")) {
    std::error_code ec;
    // Only descriptors whose link names a socket are tried; the file name is the descriptor's
    // number inside the server.
    if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) != 0) continue;
    const int remote = std::stoi(e.path().filename().string());
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, remote, 0));
    if (fd < 0) continue;
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    // The server's end of our connection is the one whose peer port is our local port; the caller
    // owns the copy returned, and the others are closed here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      found = fd;
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return found;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // The port is in network byte order; a failed getsockname leaves the zeroed address, which gives
  // 0.
  return ntohs(a.sin_port);
}

TEST_F(WsFramesTest, NagleIsOffOnHttpAndWebsocketSockets) {
  auto ws = Open(Login());
  ASSERT_TRUE(ws);
  RawHttp plain(web_port_);
  // Completing a request makes sure the server has accepted this connection before its descriptors
  // are searched.
  plain.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(plain.Read().result_int(), 200u);

  const std::vector<std::pair<std::string, int>> sockets = {
      {"websocket", LocalPort(ws->ws.next_layer().native_handle())}, {"http", plain.LocalPort()}};
  for (const auto& [what, port] : sockets) {
    auto fd = ServerSocketOf(server_->pid(), port);
    // A missing match, for lack of permission or otherwise, skips the test instead of failing it.
    if (!fd) GTEST_SKIP() << "the server's descriptors cannot be taken here";
    int on = 0;
    socklen_t n = sizeof on;
    // A non-zero TCP_NODELAY means Nagle's algorithm is off; closing our copy leaves the server's
    // socket open.
    EXPECT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, &n), 0);
    EXPECT_NE(on, 0) << what;
    ::close(*fd);
  }
}

}  // namespace
}  // namespace korvald::testing
