// What a logged-in web client can make the real binary hold or write: the replies queued for a
// socket whose client reads slowly, the messages that one account's sockets are in the middle of
// sending, the session uids of an account that logs in again and again, and the log lines of
// junk websocket frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/web_fixture.h"
#include "testing/poll.h"
#include "web_client_api/http_server.h"
#include "web_client_api/uid_store.h"
#include "web_client_api/ws_channel.h"

namespace korvald::testing {
namespace {

using nlohmann::json;
using web_client_api::kAccountFrameBytes;
using web_client_api::kMaxFrameBytes;
using web_client_api::kMaxUidsPerAccount;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kPing = R"({"cmd":"ping","id":"p"})";
const std::string kPong = R"({"cmd":"ping","id":"p","p":null,"code":0,"desc":""})";

// The resident memory of process `pid` in bytes (its /proc status line).
size_t Resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A masked client text frame of any length.
std::string ClientFrame(const std::string& payload) {
  std::string f(1, static_cast<char>(0x81));
  f += static_cast<char>(0x80 | 127);
  for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(payload.size() >> shift);
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// Sends all of `bytes` on a blocking socket.
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

class WsLimitsTest : public WebTest {
 protected:
  // Under AddressSanitizer freed memory waits in a quarantine (256 MB by default) before it is
  // used again: a small one keeps the server's resident memory close to what it holds.
  void BeforeStart() override {
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan_ = asan ? std::optional<std::string>(asan) : std::nullopt;
    const std::string small = "quarantine_size_mb=8";
    ::setenv("ASAN_OPTIONS", asan ? (std::string(asan) + ":" + small).c_str() : small.c_str(), 1);
  }
  void SetUp() override {
    WebTest::SetUp();
    if (saved_asan_) {
      ::setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
    if (HasFatalFailure()) return;
    admin_ = Open(Login());
    ASSERT_TRUE(admin_);
    ASSERT_NO_FATAL_FAILURE(AddPlainAccount(*admin_));
  }
  std::string DayLog() { return ReadText(dir_ / "log" / DayLogName()); }

  // A socket of `uid` whose receive buffer is as small as the system allows.
  std::unique_ptr<Socket> OpenSlow(const std::string& uid) {
    auto s = std::make_unique<Socket>();
    auto& sock = s->ws.next_layer();
    sock.open(tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(1));
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), web_port_));
    s->ws.set_option(websocket::stream_base::decorator([uid](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, uid);
    }));
    s->ws.handshake("127.0.0.1", "/ws");
    return s;
  }

  std::unique_ptr<Socket> admin_;
  std::optional<std::string> saved_asan_;
};

// A client that asks for many large ranges at once and reads slowly holds a bounded queue of
// replies: the server stops reading its frames while the replies wait (400 ranges of some 0.5 MB
// each used to add 200 MB and more to the server's memory, held until the client had read them).
TEST_F(WsLimitsTest, ASlowReaderHoldsABoundedQueueOfReplies) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of every byte the server touches is resident too";
#endif
  // A text series of 1000 rows of 500 characters: a getRange of all of them answers some 0.5 MB.
  constexpr int kRows = 1000;
  json made = admin_->Command(
      {{"cmd", "addBase"},
       {"id", "1"},
       {"p",
        {{"baseName", "q"}, {"db_size", "64mb"}, {"path", (dir_.path() / "bases").string()}}}});
  ASSERT_EQ(made["code"], 0) << made;
  made = admin_->Command({{"cmd", "addSeries"},
                          {"id", "2"},
                          {"p", {{"baseName", "q"}, {"SeriesInst", {{"id", "1"}, {"type", 19}}}}}});
  ASSERT_EQ(made["code"], 0) << made;
  for (int i = 0; i < kRows; ++i) {
    const json row = {{"cmd", "addRow"},
                      {"id", "r"},
                      {"p",
                       {{"baseName", "q"},
                        {"seriesId", "1"},
                        {"time", 1000 + i},
                        {"q", 192},
                        {"value", std::string(500, static_cast<char>('a' + i % 26))}}}};
    admin_->ws.write(asio::buffer(row.dump()));
  }
  for (int i = 0; i < kRows; ++i) {
    json r = json::parse(admin_->Read());
    if (r.contains("type")) continue;
    ASSERT_EQ(r["code"], 0) << r;
  }
  const std::string range =
      json{{"cmd", "getRange"},
           {"id", "g"},
           {"p", {{"baseName", "q"}, {"seriesId", "1"}, {"timeMin", 0}, {"timeMax", 100000}}}}
          .dump();
  json whole = admin_->Command(json::parse(range));
  ASSERT_EQ(whole["p"]["Data"]["Recs"].size(), static_cast<size_t>(kRows));

  const size_t before = Resident(server_->pid());
  auto slow = OpenSlow(Login("plain", "pw"));
  for (int i = 0; i < 400; ++i) slow->ws.write(asio::buffer(range));
  // It reads 16 KiB every 0.1 s, for as long as the server used to take to queue some 150 MB on
  // a busy machine.
  const int fd = slow->ws.next_layer().native_handle();
  std::vector<char> sink(16 << 10);
  const size_t bound = size_t{100} << 20;
  size_t most = before;
  for (int i = 0; i < 50 && most - before < bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    most = std::max(most, Resident(server_->pid()));
  }
  EXPECT_LT(most - before, bound) << "before " << before << ", most " << most;
  // Other sockets are answered meanwhile.
  EXPECT_EQ(admin_->Roundtrip(kPing), kPong);
}

// One account's sockets hold their share of frame bytes while their messages are read: with as
// many messages of the largest size half read as the share takes, another socket of the account
// is not read, while other accounts go on; the half-read ones are closed when their rest has
// not come in time, and their share comes back (messages used to be read without bound, and
// without an end: four sockets of one account held 1.4 GB in frames waiting to be decoded).
TEST_F(WsLimitsTest, OneAccountsMessagesHoldItsShareOfFrameBytesForALimitedTime) {
  const std::string uid = Login("plain", "pw");
  constexpr size_t kHalfRead = kAccountFrameBytes / kMaxFrameBytes;
  std::vector<std::unique_ptr<Socket>> sockets;
  for (size_t i = 0; i <= kHalfRead; ++i) {
    sockets.push_back(Open(uid));
    ASSERT_TRUE(sockets.back());
  }
  const std::string frame = ClientFrame(R"({"cmd":"ping","id":"p","p":")" +
                                        std::string(kMaxFrameBytes - 64, 'x') + R"("})");
  const size_t log_before = DayLog().size();
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kHalfRead; ++i) {
    const int fd = sockets[i]->ws.next_layer().native_handle();
    ASSERT_NO_FATAL_FAILURE(SendAll(fd, std::string_view(frame).substr(0, frame.size() / 2)));
  }
  // The last socket gets no further than what the system's buffers take.
  const int last = sockets.back()->ws.next_layer().native_handle();
  ::fcntl(last, F_SETFL, ::fcntl(last, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  for (int i = 0; i < 100 && sent < frame.size(); ++i) {
    const ssize_t n = ::send(last, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(sent, frame.size() / 2);
  EXPECT_EQ(admin_->Roundtrip(kPing), kPong);
  // The half-read messages end their sockets once their time is up.
  // (Waiting at most 15 s longer, so that a server that never ends them fails the test.)
  const auto give_up = started + web_client_api::kRequestTimeout + std::chrono::seconds(15);
  for (size_t i = 0; i < kHalfRead; ++i) {
    const int fd = sockets[i]->ws.next_layer().native_handle();
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(give_up - std::chrono::steady_clock::now(),
                 std::chrono::steady_clock::duration(std::chrono::milliseconds(1))));
    const timeval most{static_cast<time_t>(left.count() / 1000000),
                       static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &most, sizeof most);
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN)) << i << ": " << n;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            web_client_api::kRequestTimeout - std::chrono::seconds(1));
  // Then the last one is read.
  ::fcntl(last, F_SETFL, ::fcntl(last, F_GETFL) & ~O_NONBLOCK);
  ASSERT_NO_FATAL_FAILURE(SendAll(last, std::string_view(frame).substr(sent)));
  EXPECT_EQ(sockets.back()->Read(), kPong);
  const std::string log = DayLog().substr(log_before);
  EXPECT_EQ(Count(log, "not whole within"), 1u) << log.substr(0, 4000);
}

// An account that logs in again and again keeps its newest uids only: each login past the cap
// drops the account's oldest uid, and nothing of another account (every uid used to live its
// 600 s, and every login, /info and /api request walked them all under the store's lock).
TEST_F(WsLimitsTest, AnAccountKeepsOnlyItsNewestUids) {
  const std::string plain = Login("plain", "pw");
  ASSERT_FALSE(plain.empty());
  // The uid of admin_'s socket is the account's oldest; these make the account's cap.
  std::vector<std::string> uids;
  for (size_t i = 0; i < kMaxUidsPerAccount; ++i) {
    uids.push_back(Login());
    ASSERT_FALSE(uids.back().empty()) << i;
  }
  // A socket open with the oldest of them keeps its uid live (until the socket ends).
  int status = 0;
  auto first = Open(uids.front(), &status);
  ASSERT_TRUE(first) << status;
  uids.push_back(Login());  // one past the cap: uids.front() is now the oldest, and goes
  EXPECT_FALSE(Open(uids.front(), &status));
  EXPECT_EQ(status, 401);
  for (const std::string& uid : {uids[1], uids.back(), plain}) {
    auto s = Open(uid, &status);
    ASSERT_TRUE(s) << status;
    EXPECT_EQ(s->Roundtrip(kPing), kPong);
  }
  // Sockets keep working when their uids are dropped.
  EXPECT_EQ(first->Roundtrip(kPing), kPong);
  EXPECT_EQ(admin_->Roundtrip(kPing), kPong);
}

// Junk frames are logged once a minute per account and address, with the count held back (each
// wrote a "decode pack" line: about 1.5 MB of log a second from one socket).
TEST_F(WsLimitsTest, JunkFramesAreLoggedOnceAMinutePerAccount) {
  const size_t before = DayLog().size();
  constexpr int kJunk = 2000;
  for (int i = 0; i < kJunk; ++i) admin_->ws.write(asio::buffer(std::string("x")));
  EXPECT_EQ(admin_->Roundtrip(kPing), kPong);
  // Another account from the same address has a line of its own.
  auto plain = Open(Login("plain", "pw"));
  ASSERT_TRUE(plain);
  plain->ws.write(asio::buffer(std::string("x")));
  EXPECT_EQ(plain->Roundtrip(kPing), kPong);
  ASSERT_TRUE(PollUntil([&] { return Count(DayLog().substr(before), "decode pack") >= 2; }));
  const std::string log = DayLog().substr(before);
  EXPECT_EQ(Count(log, "decode pack"), 2u) << log.substr(0, 4000);
  EXPECT_LT(log.size(), 4000u) << log.substr(0, 4000);
}

}  // namespace
}  // namespace korvald::testing
