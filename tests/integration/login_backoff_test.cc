// Guessing and replaying passwords against the real binary: the back-off that both ports share
// per account and per client address, its rate-limited log lines, and the one-time key that
// makes a captured answer worthless.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "integration/tcp_client.h"
#include "integration/web_fixture.h"

namespace korvald::testing {
namespace {

using nlohmann::json;

const std::string kRefused = "#13002 incorrect login or password";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LoginBackoffTest : public WebTest {};

TEST_F(LoginBackoffTest, WrongAnswersHoldTheAccountAndTheAddressBackOnBothPorts) {
  // The administrator's usual address.
  ASSERT_FALSE(Login().empty());
  // A stranger at 127.0.0.2 guesses over HTTP, five times for free, then once more.
  for (int i = 0; i < 6; ++i) {
    std::string refusal;
    EXPECT_EQ(Grant("admin", Answer("admin", "guess" + std::to_string(i), "127.0.0.2"), "127.0.0.2",
                    &refusal),
              "");
    EXPECT_EQ(refusal, kRefused);
  }
  // Now the right answer is refused there, on both ports...
  std::string refusal;
  EXPECT_EQ(Login("admin", "", "127.0.0.2", &refusal), "");
  EXPECT_EQ(refusal, kRefused);
  TcpClient there(tcp_port_, 5, "127.0.0.2");
  std::string error;
  EXPECT_EQ(there.LogIn("admin", password_, &error), "");
  EXPECT_EQ(error, kRefused);
  // ...and from an address that never logged in to the account, which is held back too...
  TcpClient stranger(tcp_port_, 5, "127.0.0.3");
  error.clear();
  EXPECT_EQ(stranger.LogIn("admin", password_, &error), "");
  EXPECT_EQ(error, kRefused);
  refusal.clear();
  EXPECT_EQ(Login("admin", "", "127.0.0.3", &refusal), "");
  EXPECT_EQ(refusal, kRefused);
  // ...but not from the administrator's own address.
  TcpClient usual(tcp_port_);
  EXPECT_FALSE(usual.LogIn("admin", password_).empty());

  // Repeated failures are logged once a minute per address and per account, not per try.
  const std::string out = server_->Output();
  EXPECT_EQ(Count(out, "failed login from 127.0.0.2"), 1u) << out;
  EXPECT_EQ(Count(out, "failed login of user admin"), 1u) << out;
}

TEST_F(LoginBackoffTest, ACapturedAnswerLogsInOnce) {
  // Over HTTP: the answer travels in the query; sent again, it is refused.
  const std::string pass = Answer("admin", password_);
  EXPECT_FALSE(Grant("admin", pass).empty());
  std::string refusal;
  EXPECT_EQ(Grant("admin", pass, "", &refusal), "");
  EXPECT_EQ(refusal, kRefused);
  // Two challenges from one address get two keys.
  EXPECT_NE(json::parse(Get("/login?login=admin").body())["key"],
            json::parse(Get("/login?login=admin").body())["key"]);

  // Over TCP: an answer that logged in once is refused on another connection's challenge.
  TcpClient first(tcp_port_);
  auto [salt, key] = first.Challenge("admin");
  const std::string answer = TcpClient::AnswerOf(password_, salt, key);
  EXPECT_FALSE(first.Answer(answer).empty());
  TcpClient again(tcp_port_);
  auto [salt2, key2] = again.Challenge("admin");
  EXPECT_NE(key2, key);
  std::string error;
  EXPECT_EQ(again.Answer(answer, &error), "");
  EXPECT_EQ(error, kRefused);
}

// A login is the client's text: in the log lines of a login (the entry, the failures) its control
// bytes show as "?", so that a login cannot forge a line of its own.
TEST_F(LoginBackoffTest, ALoginForgesNoLogLine) {
  const std::string login = "op\r\nerror: forged";
  auto a = Open(Login());
  ASSERT_TRUE(a);
  json r =
      a->Command({{"cmd", "addUser"}, {"id", "1"}, {"p", {{"login", login}, {"password", "pw"}}}});
  ASSERT_EQ(r["code"], 0) << r;
  TcpClient in(tcp_port_);
  EXPECT_FALSE(in.LogIn(login, "pw").empty());
  ASSERT_TRUE(server_->WaitFor("error: forged enter"));
  EXPECT_NE(server_->Output().find("user op??error: forged enter"), std::string::npos)
      << server_->Output();
  TcpClient wrong(tcp_port_);
  EXPECT_EQ(wrong.LogIn(login, "guess"), "");
  EXPECT_TRUE(server_->WaitFor("failed login of user op??error: forged"));
  EXPECT_EQ(server_->Output().find("\nerror: forged"), std::string::npos) << server_->Output();
}

// Both ports on a dual-stack listener: an IPv6 client is one address ("::1"), and an IPv4
// client is the same address on both ports ("127.0.0.1", not its IPv4-mapped form).
class DualStackBackoffTest : public WebTest {
 protected:
  void BeforeStart() override {
    std::ofstream(dir_.path() / "config.db.json")
        << R"({"port": )" << tcp_port_ << R"(, "address": "::", "cpu": 2,
              "web_client_api": {"port": )"
        << web_port_ << R"(, "address": "::", "timeout": "1m"}})";
  }
};

// The web side once cut "[::1]:port" at its first colon and took "[" for every IPv6 client. Now
// an IPv6 client is "::1" on both ports: its failures over HTTP and over TCP add up to one count,
// which holds it back on both, and the log line names it.
TEST_F(DualStackBackoffTest, AnIpv6ClientIsOneAddressOnBothPorts) {
  // Logins that name no account count only against the address: three over each port.
  for (int i = 0; i < 3; ++i) {
    std::string refusal;
    EXPECT_EQ(Grant("nobody", Answer("nobody", "x", "::1"), "::1", &refusal), "");
    EXPECT_EQ(refusal, kRefused);
    TcpClient t(tcp_port_, 5, "::1");
    ASSERT_TRUE(t.ok());
    std::string error;
    EXPECT_EQ(t.LogIn("nobody", "x", &error), "");
    EXPECT_EQ(error, kRefused);
  }
  // The sixth failure held the address back: the right answer is refused on both ports.
  std::string refusal;
  EXPECT_EQ(Login("admin", "", "::1", &refusal), "");
  EXPECT_EQ(refusal, kRefused);
  TcpClient t(tcp_port_, 5, "::1");
  std::string error;
  EXPECT_EQ(t.LogIn("admin", password_, &error), "");
  EXPECT_EQ(error, kRefused);
  EXPECT_EQ(Count(server_->Output(), "failed login from ::1\n"), 1u) << server_->Output();
  EXPECT_EQ(server_->Output().find("failed login from ["), std::string::npos);
  // IPv4 clients are not held back with it.
  EXPECT_FALSE(Login().empty());
}

// An IPv4 client of the dual-stack listeners is the same address on both ports ("127.0.0.1",
// not its IPv4-mapped form).
TEST_F(DualStackBackoffTest, AnIpv4ClientIsOneAddressOnBothPorts) {
  for (int i = 0; i < 3; ++i) {
    (void)Grant("nobody", Answer("nobody", "x"), "");
    TcpClient t(tcp_port_);
    std::string error;
    EXPECT_EQ(t.LogIn("nobody", "x", &error), "");
  }
  TcpClient t(tcp_port_);
  std::string error;
  EXPECT_EQ(t.LogIn("admin", password_, &error), "");
  EXPECT_EQ(error, kRefused);
  EXPECT_EQ(Count(server_->Output(), "failed login from 127.0.0.1\n"), 1u) << server_->Output();
}

}  // namespace
}  // namespace korvald::testing
