// Guessing and replaying passwords against the real binary: the back-off that both ports share
// per account and per client address, its rate-limited log lines, and the one-time key that
// makes a captured answer worthless.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "integration/tcp_client.h"
#include "integration/web_fixture.h"
#include "users/legacy_udl.h"
#include "users/login_guard.h"

namespace korvald::testing {
namespace {

using nlohmann::json;

const std::string kRefused = "#13002 incorrect login or password";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `n` wrong answers spread over the addresses 127.0.0.10, .11, ..., each given fewer than its
// free failures, so that no address is held back by its own count: guess(address, i).
template <typename F>
void SpreadGuesses(int n, F guess) {
  const int per_address = users::LoginGuardT::kFreeFailures - 1;
  for (int i = 0; i < n; ++i) guess("127.0.0." + std::to_string(10 + i / per_address), i);
}

class LoginBackoffTest : public WebTest {
 protected:
  // The right answer from `from` is refused on both ports.
  void ExpectHeldBack(const std::string& from) {
    std::string refusal;
    EXPECT_EQ(Login("admin", "", from, &refusal), "");
    EXPECT_EQ(refusal, kRefused);
    TcpClient there(tcp_port_, 5, from.c_str());
    std::string error;
    EXPECT_EQ(there.LogIn("admin", password_, &error), "");
    EXPECT_EQ(error, kRefused);
  }
};

TEST_F(LoginBackoffTest, WrongAnswersHoldTheirAddressBackOnBothPorts) {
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
  ExpectHeldBack("127.0.0.2");
  // ...but the account is not held back: neither from an address that never logged in to it (one
  // address alone never holds an account back) nor from the administrator's own.
  TcpClient fresh(tcp_port_, 5, "127.0.0.3");
  EXPECT_FALSE(fresh.LogIn("admin", password_).empty());
  EXPECT_FALSE(Login("admin", "", "127.0.0.4").empty());
  TcpClient usual(tcp_port_);
  EXPECT_FALSE(usual.LogIn("admin", password_).empty());

  // Repeated failures are logged once a minute per address and per account, not per try.
  const std::string out = server_->Output();
  EXPECT_EQ(Count(out, "failed login from 127.0.0.2"), 1u) << out;
  EXPECT_EQ(Count(out, "failed login of user admin"), 1u) << out;
}

// A stranger looping wrong answers from one address (2 000 a second) held the account back for
// every address that had not logged in to it in this run, so after a restart its owner too.
TEST_F(LoginBackoffTest, AStrangerFromOneAddressLocksNobodyOutAfterARestart) {
  ASSERT_FALSE(Login().empty());
  StopServer(server_);
  ASSERT_NO_FATAL_FAILURE(StartServer(dir_.path(), tcp_port_, server_));
  ASSERT_TRUE(WaitPortAccepts(web_port_));
  for (int i = 0; i < 200; ++i) {
    std::string refusal;
    EXPECT_EQ(Grant("admin", "0123456789abcdef0123456789abcdef", "127.0.0.2", &refusal), "");
    ASSERT_EQ(refusal, kRefused);
  }
  TcpClient usual(tcp_port_);
  EXPECT_FALSE(usual.LogIn("admin", password_).empty());
  EXPECT_FALSE(Login().empty());
  TcpClient fresh(tcp_port_, 5, "127.0.0.3");
  EXPECT_FALSE(fresh.LogIn("admin", password_).empty());
}

// Wrong answers from several addresses use up the account's share of checked answers: then a
// login from an address that has not logged in to the account waits for the next one (one each
// users::LoginGuardT::kAccountRefill), while the owner's own address is not held back at all.
TEST_F(LoginBackoffTest, FailuresFromSeveralAddressesSlowGuessingDown) {
  using users::LoginGuardT;
  ASSERT_FALSE(Login().empty());
  SpreadGuesses(LoginGuardT::kAccountBurst, [this](const std::string& from, int) {
    (void)Grant("admin", "0123456789abcdef0123456789abcdef", from);
  });
  const auto drained = std::chrono::steady_clock::now();
  ExpectHeldBack("127.0.0.30");
  // The next checked answer, a moment later.
  std::this_thread::sleep_until(drained + LoginGuardT::kAccountRefill +
                                std::chrono::milliseconds(500));
  EXPECT_FALSE(Login("admin", "", "127.0.0.32").empty());
  // The owner's address, over both ports, all along.
  EXPECT_FALSE(Login().empty());
  TcpClient usual(tcp_port_);
  EXPECT_FALSE(usual.LogIn("admin", password_).empty());
}

// The address table once took no address past its 4096th: every further address went uncounted,
// so its guesses were never held back.
TEST_F(LoginBackoffTest, AFullAddressTableStillHoldsAddressesBack) {
  using users::LoginGuardT;
  for (size_t i = 0; i < LoginGuardT::kMaxEntries; ++i) {
    const std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    (void)Grant("nobody", "0123456789abcdef0123456789abcdef", from);
  }
  const std::string next = "127.2.0.1";
  for (int i = 0; i <= LoginGuardT::kFreeFailures; ++i) {
    (void)Grant("nobody", "0123456789abcdef0123456789abcdef", next);
  }
  std::string refusal;
  EXPECT_EQ(Login("admin", "", next, &refusal), "");
  EXPECT_EQ(refusal, kRefused);
  EXPECT_FALSE(Login().empty());
}

// A token names no account: its failures were counted per address only, so guesses from many
// addresses were never held back. Token logins share one count as well.
class TokenBackoffTest : public WebTest {
 protected:
  void BeforeStart() override {
    // The administrator, and an imported account that logs in by its token.
    const std::filesystem::path file = dir_ / "db.udl";
    std::filesystem::remove(file);
    users::UserT admin;
    admin.ID = 1;
    admin.Login = admin.Name = "admin";
    admin.Salt = users::NewSalt();
    admin.Password = users::PasswordHash(password_, admin.Salt);
    admin.Permission.CreateUser = true;
    users::UserT tagger;
    tagger.ID = 2;
    tagger.Login = tagger.Name = "tagger";
    tagger.Salt = users::NewSalt();
    tagger.Password = users::PasswordHash("unused", tagger.Salt);
    tagger.Token = kToken;
    ASSERT_TRUE(users::legacy::WriteFile(file.string(), 3, {admin, tagger}, "phrase"));
  }
  // The uid granted for `token` from `from`, or empty.
  std::string TokenLogin(const std::string& token, const std::string& from) {
    auto res = Get("/login?token=" + token, http::verb::get, from);
    auto body = json::parse(res.body(), nullptr, false);
    return body.is_object() ? body.value("session-uid", "") : "";
  }
  static constexpr const char* kToken = "t0k3n";
};

TEST_F(TokenBackoffTest, WrongTokensFromSeveralAddressesShareOneCount) {
  using users::LoginGuardT;
  EXPECT_FALSE(TokenLogin(kToken, "127.0.0.5").empty());
  SpreadGuesses(LoginGuardT::kAccountBurst, [this](const std::string& from, int i) {
    EXPECT_EQ(TokenLogin("guess" + std::to_string(i), from), "");
  });
  EXPECT_EQ(TokenLogin(kToken, "127.0.0.30"), "");
  // Not from an address it logged in from, nor for a password login.
  EXPECT_FALSE(TokenLogin(kToken, "127.0.0.5").empty());
  EXPECT_FALSE(Login("admin", "", "127.0.0.31").empty());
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
