// The login phase against an in-memory stream: exact reply bytes, refusals, tries, limits, and
// the resume of parked sessions.
#include "tcp_clien_api/login.h"

#include <gtest/gtest.h>

#include "Velkorn/Util/hash.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/accounts.h"
#include "tcp_clien_api/fake_stream.h"
#include "tcp_clien_api/sessions.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::ErrorBytes;
using testing::FakeStream;
using testing::PutText;
using testing::RunSync;

const std::string kIp = "127.0.0.1";

LoginResult Login(FakeStream& s, int64_t tries = 1, const std::string& ip = kIp) {
  return RunSync([&]() -> asio::awaitable<LoginResult> {
    BufReaderT r(s);
    LoginParams p;
    p.client_ip = ip;
    p.tries = tries;
    co_return co_await RunLogin(s, r, p);
  }());
}

std::vector<uint8_t> Msg(uint8_t type, const std::string& text) {
  std::vector<uint8_t> b{type};
  PutText(b, text);
  return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> SaltReply(const std::string& salt) {
  std::vector<uint8_t> b{0x00};
  std::string body = salt + std::string(1, '\0') + AddressKey(kIp);
  PutText(b, body);
  return b;
}

class LoginTest : public testing::AccountsFixture {
 protected:
  void SetUp() override { LoadAccounts({user_}); }
  std::string Answer(const std::string& password) const {
    return util::CreateHash(users::PasswordHash(password, user_.Salt) + AddressKey(kIp));
  }
  users::UserT user_ = testing::MakeAccount("alice", "pw");
};

TEST_F(LoginTest, VersionSaltAndSessionKeyBytes) {
  FakeStream s(Cat({{254}, Msg(0, "ALICE"), Msg(1, Answer("pw"))}), 3);
  LoginResult r = Login(s);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.user.Login, "alice");
  ASSERT_EQ(r.key.size(), 20u);
  EXPECT_EQ(r.key[0], 'q');
  EXPECT_TRUE(Sessions().TEST_IsLive(r.key));
  std::vector<uint8_t> key_packet{0x00, 0x00, 0x00, 0x00, 0x18};
  PutText(key_packet, r.key);
  EXPECT_EQ(s.out(),
            Cat({{0x00, 0x00, 0x00, 0x00, 0x01, 0x01}, SaltReply(user_.Salt), key_packet}));
  Sessions().DropLive(r.key);
}

TEST_F(LoginTest, RefusalsCostTries) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    int64_t tries;
    size_t error_packets;
  } cases[] = {
      {"unknown login", Cat({Msg(0, "bob"), Msg(1, Answer("pw"))}), 1, 1},
      {"three wrong answers",
       Cat({Msg(0, "alice"), Msg(1, "x"), Msg(1, "y"), Msg(1, "z"), Msg(1, Answer("pw"))}), 3, 3},
      {"tryConnect 0 reads as 1", Cat({Msg(1, "x"), Msg(1, Answer("pw"))}), 0, 1},
  };
  std::vector<uint8_t> refused = ErrorBytes("#13002 incorrect login or password");
  for (const Case& c : cases) {
    FakeStream s(c.wire);
    LoginResult r = Login(s, c.tries);
    EXPECT_FALSE(r.ok) << c.name;
    std::vector<uint8_t> want;
    if (c.wire[0] == 0) {
      // The salt reply of a login without an account has the usual form.
      ASSERT_GE(s.out().size(), 5u + 9 + 1 + 32) << c.name;
      want.assign(s.out().begin(), s.out().begin() + 47);
      EXPECT_EQ(want[4], 42) << c.name;
    }
    for (size_t i = 0; i < c.error_packets; ++i)
      want.insert(want.end(), refused.begin(), refused.end());
    EXPECT_EQ(s.out(), want) << c.name;
  }
}

TEST_F(LoginTest, MalformedMessagesCloseWithoutReply) {
  std::vector<uint8_t> long_name{0x00, 0x00, 0x00, 0x01, 0x00};
  long_name.resize(5 + 256, 'a');
  std::vector<uint8_t> cases[] = {
      long_name,                     // login name of 256 bytes
      {0x03},                        // unknown type
      {0x05},                        // SetClientMode is not served
      {0x00, 0x00, 0x00},            // length cut short
      {0x02, 0x00, 0x00, 0x00, 21},  // session key longer than 20
  };
  for (const auto& wire : cases) {
    FakeStream s(wire);
    EXPECT_FALSE(Login(s).ok);
    EXPECT_TRUE(s.out().empty());
  }
}

TEST_F(LoginTest, ResumeOfParkedSession) {
  auto key = Sessions().NewLiveKey();
  ASSERT_TRUE(key);
  SessionT parked;
  parked.Ip = kIp;
  parked.User = user_;
  parked.Dbs[5] = dbPair{nullptr, 0, "b1"};
  parked.DropTime = std::chrono::system_clock::now();
  parked.ErrorStack = std::make_shared<StackT>();
  parked.ErrorStack->Add(10009, "#10009 base not opened");
  Sessions().Park(*key, parked);

  {
    FakeStream other(Msg(2, *key));
    EXPECT_FALSE(Login(other, 3, "192.0.2.9").ok);
    EXPECT_EQ(other.out(), ErrorBytes("#17001 invalid session"));
  }
  FakeStream s(Msg(2, *key));
  LoginResult r = Login(s);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(s.out(), std::vector<uint8_t>{0x00});
  EXPECT_EQ(r.dbs.count(5), 1u);
  EXPECT_EQ(r.ring->Get().size(), 1u);
  {
    FakeStream busy(Msg(2, *key));
    EXPECT_FALSE(Login(busy, 3).ok);
    EXPECT_EQ(busy.out(), ErrorBytes("#17002 session busy other connection"));
  }
  {
    // An unknown key is a counted try; the connection goes on while tries remain.
    FakeStream unknown(Cat({Msg(2, "q123"), {254}}));
    EXPECT_FALSE(Login(unknown, 2).ok);
    EXPECT_EQ(unknown.out(),
              Cat({ErrorBytes("#17001 invalid session"), {0x00, 0x00, 0x00, 0x00, 0x01, 0x01}}));
  }
  Sessions().DropLive(*key);
}

}  // namespace
}  // namespace korvald::tcp_clien_api
