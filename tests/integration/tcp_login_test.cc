// The TCP API of the real binary over a real socket: login with its exact replies, resume of a
// parked session, permission refusals, and bad requests that leave other clients served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Velkorn/Util/hash.h"
#include "integration/server_process.h"
#include "testing/test_dir.h"
#include "users/user.h"

namespace korvald::testing {
namespace {

using Bytes = std::vector<uint8_t>;

void PutLen(Bytes& b, uint32_t n) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(n >> s));
}
void PutText(Bytes& b, const std::string& s) {
  PutLen(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
Bytes Msg(uint8_t type, const std::string& text) {
  Bytes b{type};
  PutText(b, text);
  return b;
}
Bytes Cmd(uint8_t code, const Bytes& payload) {
  Bytes b{code};
  PutLen(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes ErrorBytes(const std::string& text) {
  Bytes b{0x01};
  PutLen(b, static_cast<uint32_t>(4 + text.size()));
  PutText(b, text);
  return b;
}

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  void Send(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Exactly n bytes (fewer when the stream ends or 5 s pass).
  Bytes Recv(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the server closed the connection.
  bool Closed() {
    uint8_t b;
    return ::recv(fd_, &b, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

const Bytes kVersion{0x00, 0x00, 0x00, 0x00, 0x01, 0x01};
const Bytes kNoErrors{0x00, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};

class TcpLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "config.db.json")
        << R"({"port": )" << port_ << R"(, "address": "127.0.0.1", "tryConnect": 2, "cpu": 2,
              "web_client_api": {"port": )"
        << FreePort() << R"(, "address": "127.0.0.1", "timeout": "1m"}})";
    // The first administrator, made with the project's tool.
    std::string cmd = "KORVALD_ADDUSER_PASSWORD=" + password_ + " " + KORVALD_ADDUSER + " " +
                      dir_.str() + " Admin >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server_ = std::make_unique<ServerProcess>(dir_.path(), std::vector<std::string>{});
    ASSERT_TRUE(server_->WaitFor("korvald start")) << server_->Output();
    ASSERT_TRUE(WaitPortAccepts(port_));
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->Output();
  }

  // Logs in; returns the session key, or empty.
  std::string LogIn(Client& c, const std::string& login, const std::string& password) {
    c.Send(Msg(0, login));
    Bytes head = c.Recv(5);
    if (head.size() != 5 || head[0] != 0) return {};
    Bytes body = c.Recv((size_t{head[3]} << 8) | head[4]);
    std::string text(body.begin(), body.end());
    std::string salt = text.substr(0, text.find('\0'));
    std::string addr_key = text.substr(text.find('\0') + 1);
    c.Send(Msg(1, util::CreateHash(users::PasswordHash(password, salt) + addr_key)));
    Bytes reply = c.Recv(9);
    if (reply.size() != 9 || reply[0] != 0) return {};
    Bytes key = c.Recv(reply[8]);
    return std::string(key.begin(), key.end());
  }

  TestDir dir_{"tcp_login"};
  int port_ = FreePort();
  std::string password_ = "s3cret";
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(TcpLoginTest, LoginRepliesAndRefusal) {
  Client c(port_);
  ASSERT_TRUE(c.ok());
  c.Send({254});
  EXPECT_EQ(c.Recv(6), kVersion);
  // The salt reply: 0x00, length salt + 33, salt, zero byte, md5 of "127.0.0.1".
  c.Send(Msg(0, "ADMIN"));
  Bytes head = c.Recv(5);
  ASSERT_EQ(head, (Bytes{0x00, 0, 0, 0, 42}));
  Bytes body = c.Recv(42);
  std::string text(body.begin(), body.end());
  EXPECT_EQ(text.substr(9), std::string(1, '\0') + util::CreateHash("127.0.0.1"));
  c.Send(Msg(1, "wrong"));
  EXPECT_EQ(c.Recv(ErrorBytes("#13002 incorrect login or password").size()),
            ErrorBytes("#13002 incorrect login or password"));
  c.Send(Msg(1, util::CreateHash(users::PasswordHash(password_, text.substr(0, 9)) +
                                 util::CreateHash("127.0.0.1"))));
  Bytes key_head = c.Recv(9);
  EXPECT_EQ(key_head, (Bytes{0x00, 0, 0, 0, 24, 0, 0, 0, 20}));
  Bytes key = c.Recv(20);
  EXPECT_EQ(key[0], 'q');
  c.Send({35});
  EXPECT_EQ(c.Recv(kNoErrors.size()), kNoErrors);

  // tryConnect 2: the second refusal closes the connection.
  Client d(port_);
  d.Send(Msg(0, "nobody"));
  EXPECT_EQ(d.Recv(47).size(), 47u);
  d.Send(Msg(1, "x"));
  d.Send(Msg(1, "y"));
  EXPECT_EQ(d.Recv(2 * ErrorBytes("#13002 incorrect login or password").size()), [] {
    Bytes b = ErrorBytes("#13002 incorrect login or password");
    Bytes two = b;
    two.insert(two.end(), b.begin(), b.end());
    return two;
  }());
  EXPECT_TRUE(d.Closed());
  EXPECT_EQ(server_->Output().find(password_), std::string::npos);
}

TEST_F(TcpLoginTest, ResumeWithinTheTimeOut) {
  std::string key;
  int first_port = 0;
  {
    Client c(port_);
    first_port = c.LocalPort();
    key = LogIn(c, "admin", password_);
    ASSERT_EQ(key.size(), 20u);
    c.Send({0});
  }
  // Parked once its connection has logged its end.
  ASSERT_TRUE(server_->WaitFor("disconnect 127.0.0.1:" + std::to_string(first_port)));
  Client c(port_);
  c.Send(Msg(2, key));
  EXPECT_EQ(c.Recv(1), Bytes{0x00});
  // A second resume of the live key is refused and closed.
  Client other(port_);
  other.Send(Msg(2, key));
  EXPECT_EQ(other.Recv(ErrorBytes("#17002 session busy other connection").size()),
            ErrorBytes("#17002 session busy other connection"));
  EXPECT_TRUE(other.Closed());
  c.Send({35});
  EXPECT_EQ(c.Recv(kNoErrors.size()), kNoErrors);
}

TEST_F(TcpLoginTest, PermissionRefusalAndBadRequestsKeepServing) {
  Client admin(port_);
  ASSERT_FALSE(LogIn(admin, "admin", password_).empty());
  // An account without flags, made over the protocol.
  Bytes create;
  PutText(create, "plain");
  PutText(create, "pw");
  admin.Send(Cmd(15, create));
  ASSERT_EQ(admin.Recv(1), Bytes{0x00});

  Client plain(port_);
  ASSERT_FALSE(LogIn(plain, "plain", "pw").empty());
  plain.Send(Cmd(15, Bytes(3000, 0x23)));
  EXPECT_EQ(plain.Recv(ErrorBytes("#13006 permission denied").size()),
            ErrorBytes("#13006 permission denied"));
  plain.Send({35});
  EXPECT_EQ(plain.Recv(kNoErrors.size()), kNoErrors);

  // Unknown codes, a bad length field, and a length beyond what a request may carry.
  plain.Send({200});
  EXPECT_EQ(plain.Recv(ErrorBytes("unknown packet").size()), ErrorBytes("unknown packet"));
  plain.Send({14, 0x80, 0, 0, 0});
  plain.Send(Cmd(14, Bytes((16 << 20) + 1, 0x00)));
  plain.Send({35});
  EXPECT_EQ(plain.Recv(kNoErrors.size()), kNoErrors);

  // Garbage before login closes only that connection; the others go on.
  Client junk(port_);
  junk.Send({0x03, 0xFF, 0xFF});
  EXPECT_TRUE(junk.Closed());
  admin.Send({35});
  EXPECT_EQ(admin.Recv(kNoErrors.size()), kNoErrors);
  // A request cut short: the admin's connection waits for it while the other is served.
  admin.Send({14, 0x00, 0x00, 0x00, 0x10, 0x01});
  plain.Send({35});
  EXPECT_EQ(plain.Recv(kNoErrors.size()), kNoErrors);
}

}  // namespace
}  // namespace korvald::testing
