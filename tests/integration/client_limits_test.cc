// What a client of the real binary can hold, with no account or an ordinary one, while the server
// runs under a descriptor limit of 256: connections that never log in, web connections that never
// read their replies or never finish a head, websockets of one account, logged-in connections of
// one account and one address, requests never finished, clients of every kind up to the
// descriptors kept for the bases, and the log lines that clients can make the server repeat.
// Other clients of the same machine come from other loopback addresses (127.0.0.2 and on), as
// clients of other machines would, since the caps are per address. The shares asserted are those
// the server derives from the limit (service/descriptor_limits.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/tcp_client.h"
#include "integration/web_fixture.h"
#include "service/descriptor_limits.h"
#include "tcp_clien_api/request_bytes.h"
#include "testing/poll.h"
#include "testing/resident.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr size_t kLimit = 256;
const service::DescriptorLimitsT kShares = service::DescriptorLimitsT::For(kLimit);
const Bytes kVersionReply = {0x00, 0x00, 0x00, 0x00, 0x01, 0x01};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Loopback(int n) { return "127.0.0." + std::to_string(n); }

// The bytes of an error packet carrying `text`.
Bytes ErrorBytes(const std::string& text) {
  return Cat({{0x01}, U32(static_cast<uint32_t>(4 + text.size())), Text(text)});
}

// A connection that has not logged in asks for the protocol version: true when it is answered.
bool Answered(TcpClient& c) {
  c.Send({0xfe});
  return c.Recv(kVersionReply.size()) == kVersionReply;
}

// True when the server closes the connection at once, having sent nothing (a connection waiting
// in the listen backlog would only time out).
bool ClosedAtOnce(int port, const char* from = nullptr) {
  TcpClient c(port, 2, from);
  return c.Closed();
}

// The status of GET /info from `from` on the web port; 0 when the connection is closed first.
int InfoStatus(int port, const char* from) {
  TcpClient c(port, 5, from);
  const std::string req = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  c.Send(Bytes(req.begin(), req.end()));
  const Bytes line = c.Recv(12);  // "HTTP/1.1 200"
  if (line.size() != 12) return 0;
  return std::stoi(std::string(line.begin() + 9, line.end()));
}

// Web clients from `from` that send requests for a large static file (kBigFile) as fast as the
// server takes them and never read a reply, with a receive buffer as small as the system allows:
// the first few replies fill every buffer on the way, so that the server soon writes a reply that
// is never taken, however slowly it serves (a small reply took tens of thousands of requests to get
// there, more than a sanitizer build serves in the time the test waits). Each client
// sends as much as the system takes as soon as it is connected, and a thread goes on feeding them
// until each has sent kRequests or has been closed, so that none of them ever waits for a request.
constexpr std::string_view kBigFile = "big.bin";
constexpr size_t kBigFileSize = 1 << 20;

class Pipeliners {
 public:
  static constexpr size_t kRequests = 40000;

  Pipeliners(int port, const char* from, int n) {
    for (int i = 0; i < 1000; ++i) batch_ += kRequest;
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int small = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      fds_.push_back(fd);
      sent_.push_back(0);
      Fill(fds_.size() - 1);
    }
    feeder_ = std::thread([this] {
      while (!stop_) {
        bool moved = false;
        for (size_t i = 0; i < fds_.size(); ++i) moved |= Fill(i);
        if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Pipeliners() {
    stop_ = true;
    feeder_.join();
    for (int fd : fds_) ::close(fd);
  }
  Pipeliners(const Pipeliners&) = delete;
  Pipeliners& operator=(const Pipeliners&) = delete;

 private:
  static constexpr std::string_view kRequest = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  static constexpr size_t kClosed = SIZE_MAX;

  // Sends to client `i` as much as the system takes now; whether anything went.
  bool Fill(size_t i) {
    bool moved = false;
    while (sent_[i] < kRequests * kRequest.size()) {
      const size_t at = sent_[i] % batch_.size();
      const ssize_t n = ::send(fds_[i], batch_.data() + at, batch_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        if (errno != EAGAIN) sent_[i] = kClosed;
        break;
      }
      sent_[i] += static_cast<size_t>(n);
      moved = true;
    }
    return moved;
  }

  std::string batch_;
  std::vector<int> fds_;
  std::vector<size_t> sent_;  // bytes sent to each client; kClosed once it was closed
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// The server starts with a descriptor limit of kLimit.
class ClientLimitsTest : public WebTest {
 protected:
  void BeforeStart() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::filesystem::create_directories(dir_.path() / "client");
    std::ofstream(dir_.path() / "client" / std::string(kBigFile)) << std::string(kBigFileSize, 'x');
  }
  void SetUp() override {
    WebTest::SetUp();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  std::string DayLog() { return ReadText(dir_ / "log" / DayLogName()); }
  // Accounts without a flag, each with the password "pw", made over the protocol.
  void AddPlainAccounts(std::initializer_list<const char*> logins) {
    TcpClient admin(tcp_port_);
    ASSERT_FALSE(admin.LogIn("admin", password_).empty());
    for (const char* login : logins) {
      admin.Send(Request(15, Cat({Text(login), Text("pw")})));
      ASSERT_EQ(admin.Recv(1), Bytes{0x00}) << login;
    }
  }
  rlimit saved_{};
};

TEST_F(ClientLimitsTest, StrangersHoldAShareOfTheTcpPortForTheLoginPhaseOnly) {
  TcpClient member(tcp_port_);
  ASSERT_FALSE(member.LogIn("admin", password_).empty());

  // One address opening connection after connection that never log in gets its share; every
  // further one is closed at once (they used to take every descriptor of the process).
  std::vector<std::unique_ptr<TcpClient>> strangers;
  size_t refused = 0;
  for (size_t i = 0; i < kLimit; ++i) {
    auto c = std::make_unique<TcpClient>(tcp_port_, 1, "127.0.0.2");
    if (Answered(*c)) {
      strangers.push_back(std::move(c));
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(strangers.size(), kShares.tcp_strangers_per_address);

  // Everyone else is served meanwhile: a new login, the logged-in client, the web port.
  TcpClient fresh(tcp_port_);
  EXPECT_FALSE(fresh.LogIn("admin", password_).empty());
  member.Send({4});  // BaseGetList
  EXPECT_EQ(member.RecvPacket(), Cat({{0x00}, U32(8), I64(0)}));
  EXPECT_EQ(Get("/info").result_int(), 200);

  // Strangers of many addresses together hold no more than their total share.
  bool total_reached = false;
  for (int a = 3; a < 250 && !total_reached; ++a) {
    for (size_t i = 0; i < kShares.tcp_strangers_per_address; ++i) {
      auto c = std::make_unique<TcpClient>(tcp_port_, 1, Loopback(a).c_str());
      if (!Answered(*c)) {
        total_reached = true;
        break;
      }
      strangers.push_back(std::move(c));
    }
  }
  EXPECT_TRUE(total_reached);
  EXPECT_EQ(strangers.size(), kShares.tcp_strangers);
  member.Send({4});
  EXPECT_EQ(member.RecvPacket(), Cat({{0x00}, U32(8), I64(0)}));

  // The login phase has an end: strangers that keep it busy (a version request every 3 s, each
  // within the time a message has) are closed, and their places come back.
  size_t open = strangers.size();
  const auto give_up = std::chrono::steady_clock::now() + seconds(60);
  while (open > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(seconds(3));
    open = 0;
    for (auto& c : strangers) {
      if (c && Answered(*c)) {
        ++open;
      } else {
        c.reset();
      }
    }
  }
  EXPECT_EQ(open, 0u);
  TcpClient again(tcp_port_, 1, "127.0.0.2");
  EXPECT_TRUE(Answered(again));

  // The refusals were many; their log lines are one per address at most.
  EXPECT_GT(refused, 100u);
  const size_t lines = Count(server_->Output(), "not logged in");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << server_->Output().substr(0, 4000);
}

TEST_F(ClientLimitsTest, ConnectionsThatResetAtOnceLeaveAFewLinesEachWithItsAddress) {
  const size_t before = DayLog().size();
  for (int i = 0; i < 2000; ++i) {
    TcpClient c(tcp_port_, 1, "127.0.0.3");
    c.Send({3});  // an unknown login message
    c.Reset();
  }
  // A client after them is served once the server has taken them in. It comes from an address
  // of its own: the fixture's first connection from 127.0.0.1 had that address's line of the
  // minute.
  TcpClient c(tcp_port_, 5, "127.0.0.4");
  ASSERT_FALSE(c.LogIn("admin", password_).empty());
  const std::string log = DayLog().substr(before);
  // They used to add 122 bytes each: "connect", "unknown command", "disconnect".
  EXPECT_LT(log.size(), 2000u) << log.substr(0, 4000);
  EXPECT_GE(Count(log, "connect 127.0.0.3:"), 1u) << log.substr(0, 4000);
  size_t without_address = 0;
  for (size_t at = log.find("connect "); at != std::string::npos;
       at = log.find("connect ", at + 1)) {
    if (log.compare(at + 8, 8, "127.0.0.") != 0) ++without_address;
  }
  EXPECT_EQ(without_address, 0u) << "connect and disconnect lines carry the address";
  EXPECT_LE(Count(log, "unknown command"), 1u);
  // Another address has lines of its own.
  EXPECT_NE(log.find("connect 127.0.0.4:"), std::string::npos) << log.substr(0, 4000);
}

TEST_F(ClientLimitsTest, WebClientsThatDoNotReadTheirRepliesHoldNoPlaceForLong) {
  Pipeliners hogs(web_port_, "127.0.0.2", 80);
  // Once the address's places are all busy writing, a further connection from it is closed at
  // once, while another address is answered (every place used to be busy, and it was closed).
  ASSERT_TRUE(PollUntil([&] { return InfoStatus(web_port_, "127.0.0.2") == 0; }, seconds(30),
                        std::chrono::milliseconds(100)));
  EXPECT_EQ(InfoStatus(web_port_, "127.0.0.1"), 200);
  EXPECT_EQ(Get("/info").result_int(), 200);
  // A reply that is not taken within the write deadline closes its connection: the address is
  // served again (it never was, while its clients stayed).
  EXPECT_TRUE(PollUntil(
      [&] { return server_->Output().find("closed due to a timeout") != std::string::npos; },
      seconds(60), seconds(1)))
      << server_->Output().substr(0, 6000);
  EXPECT_TRUE(PollUntil([&] { return InfoStatus(web_port_, "127.0.0.2") == 200; }, seconds(10)));
}

TEST_F(ClientLimitsTest, OneAccountsWebsocketsLeaveRoomForRequestsAndOtherAccounts) {
  auto admin = Open(Login());
  ASSERT_TRUE(admin);
  auto added = admin->Command(
      {{"cmd", "addUser"},
       {"id", "1"},
       {"p", {{"login", "plain"}, {"password", "pw"}, {"permission", nlohmann::json::object()}}}});
  ASSERT_EQ(added["code"], 0) << added;
  const std::string uid = Login("plain", "pw");
  ASSERT_FALSE(uid.empty());

  std::vector<std::unique_ptr<Socket>> held;
  int status = 0;
  for (size_t i = 0; i < kShares.web_connections; ++i) {
    auto s = Open(uid, &status);
    if (!s) break;
    held.push_back(std::move(s));
  }
  EXPECT_EQ(held.size(), kShares.websockets_per_account);
  EXPECT_EQ(status, 429);
  // The account's sockets still work; requests, logins and other accounts' sockets find room.
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.front()->Roundtrip(R"({"cmd":"ping","id":"1"})"),
            R"({"cmd":"ping","id":"1","p":null,"code":0,"desc":""})");
  EXPECT_EQ(Get("/info").result_int(), 200);
  auto other = Open(Login());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Roundtrip(R"({"cmd":"ping","id":"2"})"),
            R"({"cmd":"ping","id":"2","p":null,"code":0,"desc":""})");
}

TEST_F(ClientLimitsTest, ClientsOfEveryKindTogetherLeaveTheDescriptorsKeptForBases) {
  ASSERT_NO_FATAL_FAILURE(
      AddPlainAccounts({"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
  std::vector<std::unique_ptr<TcpClient>> held;
  auto admin = std::make_unique<TcpClient>(tcp_port_, 2);
  ASSERT_FALSE(admin->LogIn("admin", password_).empty());
  TcpClient& m = *admin;
  held.push_back(std::move(admin));
  // Logged-in connections of many accounts from many addresses, each within its shares, take
  // the share of them all; the next login is refused.
  std::string refusal;
  for (int k = 0; k < 10 && refusal.empty(); ++k) {
    for (size_t j = 0; j < kShares.tcp_members_per_account; ++j) {
      const int at = 10 + static_cast<int>(held.size() / kShares.tcp_members_per_address);
      auto c = std::make_unique<TcpClient>(tcp_port_, 2, Loopback(at).c_str());
      if (c->LogIn("m" + std::to_string(k), "pw", &refusal).empty()) break;
      held.push_back(std::move(c));
    }
  }
  EXPECT_EQ(held.size(), kShares.tcp_members);
  EXPECT_EQ(refusal,
            "login refused: " + std::to_string(kShares.tcp_members) + " connections are logged in");
  // Strangers and web clients of many addresses take the rest, each within its shares, until
  // the accepted sockets reach the descriptors kept in reserve.
  for (size_t i = 0; i < kShares.tcp_strangers; ++i) {
    const int at = 20 + static_cast<int>(i / kShares.tcp_strangers_per_address);
    auto c = std::make_unique<TcpClient>(tcp_port_, 2, Loopback(at).c_str());
    if (!Answered(*c)) break;
    held.push_back(std::move(c));
  }
  const std::string info = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (size_t i = 0; i < kShares.web_connections; ++i) {
    const int at = 40 + static_cast<int>(i / kShares.web_per_address);
    auto c = std::make_unique<TcpClient>(web_port_, 2, Loopback(at).c_str());
    c->Send(Bytes(info.begin(), info.end()));
    if (c->Recv(12).size() != 12) break;
    held.push_back(std::move(c));
  }
  EXPECT_LT(held.size(), kShares.accept_below);
  // Further connections on either port are closed at once, and the log says so once a minute.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(ClosedAtOnce(tcp_port_, "127.0.0.50")) << i;
    EXPECT_TRUE(ClosedAtOnce(web_port_, "127.0.0.50")) << i;
  }
  // The descriptors kept in reserve are there for the bases: one is made, opened and closed.
  const std::string data = (dir_ / "data").string();
  Reply made = m.Ack(1, Cat({Text("plant"), Text(""), Text(data), Text("fs"), Text("64mb")}));
  ASSERT_TRUE(made.ok) << made.error;
  Reply opened = m.Ack(2, Cat({I64(1), Text("plant")}));
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_TRUE(fs::exists(dir_ / "data/plant.lock"));
  EXPECT_TRUE(m.Ack(7, I64(1)).ok);
  const std::string log = DayLog();
  EXPECT_EQ(Count(log, "(tcp listener;"), 1u)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(Count(log, "(http listener;"), 1u);
}

TEST_F(ClientLimitsTest, OneAccountAndOneAddressHoldTheirShareOfLoggedInTcpConnections) {
  ASSERT_NO_FATAL_FAILURE(AddPlainAccounts({"one", "two", "three"}));
  const size_t per_account = kShares.tcp_members_per_account;
  const size_t per_address = kShares.tcp_members_per_address;
  ASSERT_GT(per_address, 2 * per_account);
  // A session of "one" parked before the account fills its share.
  std::string parked;
  {
    TcpClient first(tcp_port_, 5, "127.0.0.2");
    parked = first.LogIn("one", "pw");
    ASSERT_FALSE(parked.empty());
    first.Send({0});  // Disconnect: the session is parked
    ASSERT_TRUE(first.Closed());
  }
  std::vector<std::unique_ptr<TcpClient>> held;
  std::string refusal;
  // Logs `login` in from `from` until a login is refused (its text in `refusal`, its connection
  // closed); how many were let in.
  auto fill = [&](const char* login, const char* from) {
    size_t n = 0;
    for (size_t i = 0; i < kLimit; ++i) {
      auto c = std::make_unique<TcpClient>(tcp_port_, 5, from);
      refusal.clear();
      if (c->LogIn(login, "pw", &refusal).empty()) {
        EXPECT_TRUE(c->Closed()) << login << " from " << from;
        break;
      }
      held.push_back(std::move(c));
      ++n;
    }
    return n;
  };
  // One account that logs in again and again from one address and keeps every connection idle
  // gets its share, and the next login is refused (174 such connections used to take every
  // descriptor that connections may use; the next login of anyone was then reset).
  EXPECT_EQ(fill("one", "127.0.0.2"), per_account);
  EXPECT_EQ(refusal, "login refused: the account holds " + std::to_string(per_account) +
                         " logged-in connections");
  // Its parked session cannot be resumed past the share either, and stays parked: once a place
  // is given back, the session resumes.
  {
    TcpClient resume(tcp_port_, 5, "127.0.0.2");
    resume.Send(Cat({{2}, Text(parked)}));
    EXPECT_EQ(resume.RecvPacket(), ErrorBytes(refusal));
    EXPECT_TRUE(resume.Closed());
  }
  held.front().reset();
  std::unique_ptr<TcpClient> resumed;
  EXPECT_TRUE(PollUntil([&] {
    resumed = std::make_unique<TcpClient>(tcp_port_, 5, "127.0.0.2");
    resumed->Send(Cat({{2}, Text(parked)}));
    return resumed->Recv(1) == Bytes{0x00};
  }));
  // Other accounts of the address take what is left of the address's share.
  EXPECT_EQ(fill("two", "127.0.0.2"), per_account);
  EXPECT_EQ(fill("three", "127.0.0.2"), per_address - 2 * per_account);
  EXPECT_EQ(refusal, "login refused: 127.0.0.2 holds " + std::to_string(per_address) +
                         " logged-in connections");
  // Everyone else is served: the account from another address, the administrator, the web port.
  TcpClient elsewhere(tcp_port_, 5, "127.0.0.3");
  EXPECT_FALSE(elsewhere.LogIn("three", "pw").empty());
  TcpClient admin(tcp_port_, 5, "127.0.0.4");
  ASSERT_FALSE(admin.LogIn("admin", password_).empty());
  admin.Send({4});  // BaseGetList
  EXPECT_EQ(admin.RecvPacket(), Cat({{0x00}, U32(8), I64(0)}));
  EXPECT_EQ(Get("/info").result_int(), 200);
  // Refusals are logged once a minute per account and address: one line for each account here.
  const std::string log = DayLog();
  EXPECT_EQ(Count(log, "from 127.0.0.2 refused: "), 3u) << log.substr(0, 6000);
}

TEST_F(ClientLimitsTest, RequestsNeverFinishedHoldTheAccountsShareOfBytesAndEndInTime) {
  ASSERT_NO_FATAL_FAILURE(AddPlainAccounts({"slow"}));
  constexpr size_t kConnections = 10;
  constexpr size_t kRequest = size_t{16} << 20;
  std::vector<std::unique_ptr<TcpClient>> conns;
  for (size_t i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<TcpClient>(tcp_port_, 5, "127.0.0.2"));
    ASSERT_FALSE(conns.back()->LogIn("slow", "pw").empty());
  }
  [[maybe_unused]] const int64_t before = ResidentBytes(server_->pid());  // not under ASan
  // Each declares a request of 16 MiB (BaseGetInfo) and sends all of it but the last byte.
  const Bytes rest(kRequest - 1, 0x00);
  const auto sent = std::chrono::steady_clock::now();
  for (auto& c : conns) {
    c->Send(Cat({{3}, U32(static_cast<uint32_t>(kRequest))}));
    c->Send(rest);
  }
  auto ended = [&] {
    size_t n = 0;
    for (auto& c : conns) n += c->ClosedNow();
    return n;
  };
  // Past the account's share of request bytes the connections end at once (they used to hold
  // 16 MiB each, for as long as they stayed: 386 MB for 24 of them, 35 s later still).
  const size_t kept = tcp_clien_api::kRequestBytesPerAccount / kRequest;
  ASSERT_LT(kept, kConnections);
  EXPECT_TRUE(PollUntil([&] { return ended() >= kConnections - kept; }, seconds(20)));
  EXPECT_EQ(ended(), kConnections - kept);
#ifndef KORVALD_ASAN
  EXPECT_LT(ResidentBytes(server_->pid()) - before,
            static_cast<int64_t>(tcp_clien_api::kRequestBytesPerAccount + (32u << 20)));
#endif
  // The rest end when their requests' time is up, and the memory comes back.
  EXPECT_TRUE(PollUntil([&] { return ended() == kConnections; }, seconds(60), seconds(1)));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, tcp_clien_api::kRequestDeadline - seconds(1));
#ifndef KORVALD_ASAN
  // (The sanitizer's allocator keeps freed memory in its quarantine.)
  EXPECT_LT(ResidentBytes(server_->pid()) - before, int64_t{16} << 20);
#endif
  TcpClient after(tcp_port_, 5, "127.0.0.2");
  ASSERT_FALSE(after.LogIn("slow", "pw").empty());
  after.Send({4});
  EXPECT_EQ(after.RecvPacket(), Cat({{0x00}, U32(8), I64(0)}));
}

TEST_F(ClientLimitsTest, HeadsNeverFinishedMakeRoomForOtherClientsAtTheCap) {
  // From each of 4 addresses, as many connections as an address may hold send one whole request
  // and the start of a second head, read the answer to the first, and send nothing more.
  const std::string hog = "GET /info HTTP/1.1\r\nHost: x\r\n\r\nGET /info HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(4 * kShares.web_per_address, kShares.web_connections);
  std::vector<std::unique_ptr<TcpClient>> hogs;
  for (int a = 2; a < 6; ++a) {
    for (size_t i = 0; i < kShares.web_per_address; ++i) {
      auto c = std::make_unique<TcpClient>(web_port_, 5, Loopback(a).c_str());
      c->Send(Bytes(hog.begin(), hog.end()));
      const Bytes line = c->Recv(12);
      ASSERT_EQ(std::string(line.begin(), line.end()), "HTTP/1.1 200") << a << " " << i;
      hogs.push_back(std::move(c));
    }
  }
  // Every place is taken; a connection waiting for the rest of a head is as evictable as an idle
  // one, so another address is served (it used to be reset at once for the next 30 s), and so is
  // a new connection of a hog's address.
  EXPECT_EQ(InfoStatus(web_port_, "127.0.0.6"), 200);
  EXPECT_EQ(Get("/login?login=admin", http::verb::get, "127.0.0.7").result_int(), 200);
  EXPECT_EQ(InfoStatus(web_port_, "127.0.0.2"), 200);
  // Hogs made the room, one for each at most (a place given back by a newcomer that ended is
  // found free by the next).
  size_t closed = 0;
  EXPECT_TRUE(PollUntil([&] {
    closed = 0;
    for (auto& c : hogs) closed += c->ClosedNow();
    return closed >= 1;
  }));
  EXPECT_LE(closed, 3u);
}

TEST_F(ClientLimitsTest, LinesALoggedInClientCanRepeatAreGatedPerAccountAndAddress) {
  ASSERT_NO_FATAL_FAILURE(AddPlainAccounts({"noisy"}));
  TcpClient c(tcp_port_, 5, "127.0.0.2");
  ASSERT_FALSE(c.LogIn("noisy", "pw").empty());
  const size_t before = DayLog().size();
  // Unknown codes one at a time (each used to write a line: 165-241 KiB/s of log).
  for (int i = 0; i < 2000; ++i) {
    c.Send({0xff});
    ASSERT_EQ(c.RecvPacket(), ErrorBytes("unknown packet")) << i;
  }
  // Requests whose length cannot be read, and opens of a base that does not exist.
  for (int i = 0; i < 200; ++i) c.Send({14, 0x80, 0, 0, 0});
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(c.Ack(2, Cat({I64(1), Text("nothing")})).ok);
  // Sessions of the account that end again and again.
  for (int i = 0; i < 50; ++i) {
    TcpClient again(tcp_port_, 5, "127.0.0.2");
    ASSERT_FALSE(again.LogIn("noisy", "pw").empty());
    again.Send({0});
    ASSERT_TRUE(again.Closed());
  }
  // Another account of the same address has lines of its own.
  TcpClient admin(tcp_port_, 5, "127.0.0.2");
  ASSERT_FALSE(admin.LogIn("admin", password_).empty());
  admin.Send({0xff});
  ASSERT_EQ(admin.RecvPacket(), ErrorBytes("unknown packet"));
  const std::string log = DayLog().substr(before);
  EXPECT_EQ(Count(log, "unknown packet"), 2u) << log.substr(0, 4000);
  EXPECT_EQ(Count(log, "invalid packet len"), 1u) << log.substr(0, 4000);
  EXPECT_EQ(Count(log, "incorrect base name"), 1u) << log.substr(0, 4000);
  EXPECT_EQ(Count(log, "disconnect 127.0.0.2"), 1u) << log.substr(0, 4000);
  // Each session's start and end are always told, with its account and address; nothing else
  // grows with the requests.
  EXPECT_EQ(Count(log, "user noisy enter from 127.0.0.2 (tcp)"), 50u);
  EXPECT_EQ(Count(log, "user noisy leave from 127.0.0.2 (tcp)"), 50u);
  std::string rest;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string_view line(log.data() + at, end - at);
    if (line.find("user noisy ") == std::string_view::npos) rest.append(line);
    at = end;
  }
  EXPECT_LT(rest.size(), 6000u) << rest.substr(0, 4000);
}

}  // namespace
}  // namespace korvald::testing
