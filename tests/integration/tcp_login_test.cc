// The TCP API of the real binary over a real socket: login with its exact replies, resume of a
// parked session, permission refusals, and bad requests that leave other clients served.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Velkorn/Util/hash.h"
#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "testing/test_dir.h"
#include "users/user.h"

namespace korvald::testing {
namespace {

// A login step: the type byte and one text.
Bytes Msg(uint8_t type, const std::string& text) { return Cat({{type}, Text(text)}); }
// The exact error packet of `text`.
Bytes ErrorBytes(const std::string& text) {
  return Cat({{0x01}, U32(static_cast<uint32_t>(4 + text.size())), Text(text)});
}

const Bytes kVersion{0x00, 0x00, 0x00, 0x00, 0x01, 0x01};
const Bytes kNoErrors{0x00, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};

class TcpLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTcpConfig(dir_.path(), port_, R"("tryConnect": 2, )");
    ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir_.path(), "Admin", password_));
    ASSERT_NO_FATAL_FAILURE(StartServer(dir_.path(), port_, server_));
  }
  void TearDown() override { StopServer(server_); }

  TestDir dir_{"tcp_login"};
  int port_ = FreePort();
  std::string password_ = "s3cret";
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(TcpLoginTest, LoginRepliesAndRefusal) {
  TcpClient c(port_);
  ASSERT_TRUE(c.ok());
  c.Send({254});
  EXPECT_EQ(c.Recv(6), kVersion);
  // The salt reply: 0x00, length salt + 33, salt, zero byte, a one-time key of 32 hex digits.
  const auto challenge = [&c] {
    c.Send(Msg(0, "ADMIN"));
    Bytes head = c.Recv(5);
    EXPECT_EQ(head, (Bytes{0x00, 0, 0, 0, 42}));
    Bytes body = c.Recv(42);
    std::string text(body.begin(), body.end());
    EXPECT_EQ(text[9], '\0');
    return std::make_pair(text.substr(0, 9), text.substr(10));
  };
  auto [salt, key1] = challenge();
  EXPECT_EQ(key1.find_first_not_of("0123456789abcdef"), std::string::npos);
  c.Send(Msg(1, "wrong"));
  EXPECT_EQ(c.Recv(ErrorBytes("#13002 incorrect login or password").size()),
            ErrorBytes("#13002 incorrect login or password"));
  // The wrong answer spent the key: the next answer needs a new challenge.
  auto [salt2, key2] = challenge();
  EXPECT_EQ(salt2, salt);
  EXPECT_NE(key2, key1);
  c.Send(Msg(1, util::CreateHash(users::PasswordHash(password_, salt) + key2)));
  Bytes key_head = c.Recv(9);
  EXPECT_EQ(key_head, (Bytes{0x00, 0, 0, 0, 24, 0, 0, 0, 20}));
  Bytes key = c.Recv(20);
  EXPECT_EQ(key[0], 'q');
  c.Send({35});
  EXPECT_EQ(c.Recv(kNoErrors.size()), kNoErrors);

  // tryConnect 2: the second refusal closes the connection.
  TcpClient d(port_);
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
    TcpClient c(port_);
    first_port = c.LocalPort();
    key = c.LogIn("admin", password_);
    ASSERT_EQ(key.size(), 20u);
    c.Send({0});
  }
  // Parked once its connection has logged its end.
  ASSERT_TRUE(server_->WaitFor("disconnect 127.0.0.1:" + std::to_string(first_port)));
  TcpClient c(port_);
  c.Send(Msg(2, key));
  EXPECT_EQ(c.Recv(1), Bytes{0x00});
  // A second resume of the live key is refused and closed.
  TcpClient other(port_);
  other.Send(Msg(2, key));
  EXPECT_EQ(other.Recv(ErrorBytes("#17002 session busy other connection").size()),
            ErrorBytes("#17002 session busy other connection"));
  EXPECT_TRUE(other.Closed());
  c.Send({35});
  EXPECT_EQ(c.Recv(kNoErrors.size()), kNoErrors);
}

TEST_F(TcpLoginTest, PermissionRefusalAndBadRequestsKeepServing) {
  TcpClient admin(port_);
  ASSERT_FALSE(admin.LogIn("admin", password_).empty());
  // An account without flags, made over the protocol.
  admin.Send(Request(15, Cat({Text("plain"), Text("pw")})));
  ASSERT_EQ(admin.Recv(1), Bytes{0x00});

  TcpClient plain(port_);
  ASSERT_FALSE(plain.LogIn("plain", "pw").empty());
  plain.Send(Request(15, Bytes(3000, 0x23)));
  EXPECT_EQ(plain.Recv(ErrorBytes("#13006 permission denied").size()),
            ErrorBytes("#13006 permission denied"));
  plain.Send({35});
  EXPECT_EQ(plain.Recv(kNoErrors.size()), kNoErrors);

  // Unknown codes, a bad length field, and a length beyond what a request may carry.
  plain.Send({200});
  EXPECT_EQ(plain.Recv(ErrorBytes("unknown packet").size()), ErrorBytes("unknown packet"));
  plain.Send({14, 0x80, 0, 0, 0});
  plain.Send(Request(14, Bytes((16 << 20) + 1, 0x00)));
  plain.Send({35});
  EXPECT_EQ(plain.Recv(kNoErrors.size()), kNoErrors);

  // Garbage before login closes only that connection; the others go on.
  TcpClient junk(port_);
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
