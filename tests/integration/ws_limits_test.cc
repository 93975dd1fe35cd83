// What a logged-in web client can make the real binary hold or write: the replies queued for a
// socket whose client reads slowly, the session uids of one account that logs in again and
// again, and the log lines of junk websocket frames.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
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
#include "web_client_api/uid_store.h"

namespace korvald::testing {
namespace {

using nlohmann::json;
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
    json r = admin_->Command(
        {{"cmd", "addUser"},
         {"id", "1"},
         {"p", {{"login", "plain"}, {"password", "pw"}, {"permission", json::object()}}}});
    ASSERT_EQ(r["code"], 0) << r;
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

}  // namespace
}  // namespace korvald::testing
