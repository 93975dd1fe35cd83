// The listeners of the real binary under clients that hold descriptors: when the process runs out
// of descriptors both accept loops pause and log one line per episode (into the day's log file),
// and serve again once descriptors are free; idle HTTP connections make room for new ones and
// time out, while websockets stay.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "integration/tcp_client.h"
#include "integration/web_fixture.h"
#include "testing/poll.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
       it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// True when the server closed the client's connection within `wait`.
bool ClosedWithin(TcpClient& c, std::chrono::seconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (c.Closed()) return true;  // each receive gives up after the client's time-out
  }
  return false;
}

class ListenerLimitsTest : public WebTest {
 protected:
  // The sanitizer runtime probes memory through a pipe before each check of a dynamic type; in a
  // process out of descriptors the probe fails and every virtual call looks like one on a bad
  // object. A server built with that check leaves it out here (the other checks stay).
  void BeforeStart() override {
    const fs::path supp = dir_.path() / "ubsan.supp";
    std::ofstream(supp) << "vptr_check:*\n";
    const char* old = std::getenv("UBSAN_OPTIONS");
    const std::string opts =
        std::string(old ? old : "") + (old && *old ? ":" : "") + "suppressions=" + supp.string();
    ::setenv("UBSAN_OPTIONS", opts.c_str(), 1);
  }
};

TEST_F(ListenerLimitsTest, OutOfDescriptorsPausesBothListeners) {
  // The server may hold only a few descriptors more than it has open now.
  rlimit saved{};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit rl = saved;
  rl.rlim_cur = OpenDescriptors(server_->pid()) + 6;
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &rl, nullptr), 0);

  std::vector<std::unique_ptr<TcpClient>> held;
  // Each listener in turn meets the limit and says so.
  const auto logged = [&](const std::string& what) {
    return PollUntil([&] { return server_->Output().find(what) != std::string::npos; });
  };
  for (int i = 0; i < 30; ++i) held.push_back(std::make_unique<TcpClient>(tcp_port_, 1));
  EXPECT_TRUE(logged("(tcp listener")) << server_->Output();
  for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<TcpClient>(web_port_, 1));
  EXPECT_TRUE(logged("(http listener")) << server_->Output();

  const std::string out = server_->Output();
  EXPECT_GE(Count(out, "accept error"), 2u);
  EXPECT_LE(Count(out, "accept error"), 8u) << out.substr(0, 2000);
  const std::string log = ReadText(dir_ / "log" / DayLogName());
  EXPECT_NE(log.find("(tcp listener"), std::string::npos) << log;
  EXPECT_NE(log.find("(http listener"), std::string::npos) << log;

  held.clear();
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_EQ(Get("/info").result_int(), 200);
  TcpClient c(tcp_port_);
  EXPECT_FALSE(c.LogIn("admin", password_).empty());
}

// The server starts with a descriptor limit of 256, so that it takes 64 HTTP connections.
class HttpLimitsTest : public WebTest {
 protected:
  void BeforeStart() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  void SetUp() override {
    WebTest::SetUp();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  rlimit saved_{};
};

TEST_F(HttpLimitsTest, IdleConnectionsMakeRoomAndTimeOutWebsocketsStay) {
  auto ws = Open(Login());
  ASSERT_TRUE(ws);
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<TcpClient>(web_port_, 1));
  // A request still gets its answer; the oldest idle connections were closed for the newest.
  EXPECT_EQ(Get("/info").result_int(), 200);
  EXPECT_TRUE(ClosedWithin(*idle.front(), std::chrono::seconds(5)));
  EXPECT_EQ(ws->Roundtrip(R"({"cmd":"ping","id":"1"})"),
            R"({"cmd":"ping","id":"1","p":null,"code":0,"desc":""})");

  // A connection that never completes its request head is closed after the request time-out.
  TcpClient slow(web_port_, 1);
  slow.Send({'G', 'E', 'T', ' ', '/'});
  EXPECT_TRUE(ClosedWithin(slow, std::chrono::seconds(45)));
  EXPECT_EQ(ws->Roundtrip(R"({"cmd":"ping","id":"2"})"),
            R"({"cmd":"ping","id":"2","p":null,"code":0,"desc":""})");
}

}  // namespace
}  // namespace korvald::testing
