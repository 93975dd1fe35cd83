// The login phase against an in-memory stream: exact reply bytes, refusals, tries, limits, and
// the resume of parked sessions.
#include "tcp_clien_api/login.h"

#include <gtest/gtest.h>

#include <functional>

#include "Velkorn/Util/hash.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/accounts.h"
#include "tcp_clien_api/fake_stream.h"
#include "tcp_clien_api/sessions.h"
#include "users/login_guard.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Cat;
using testing::ErrorBytes;
using testing::FakeStream;
using testing::PutText;
using testing::RunSync;

const std::string kIp = "127.0.0.1";
// The one-time keys the tests' challenges get: "k1", "k2", ... in the order asked for.
int keys_given = 0;
std::string KeyNo(int n) { return "k" + std::to_string(n); }

LoginResult Login(FakeStream& s, int64_t tries = 1, const std::string& ip = kIp) {
  return RunSync([&]() -> asio::awaitable<LoginResult> {
    BufReaderT r(s);
    LoginParams p;
    p.client_ip = ip;
    p.tries = tries;
    p.new_key = []() -> cust_error::Result<std::string> { return KeyNo(++keys_given); };
    co_return co_await RunLogin(s, r, p);
  }());
}

// A message of the login exchange: its type byte, then its text.
std::vector<uint8_t> LoginMsg(uint8_t type, const std::string& text) {
  std::vector<uint8_t> b{type};
  PutText(b, text);
  return b;
}

std::vector<uint8_t> SaltReply(const std::string& salt, const std::string& key) {
  std::vector<uint8_t> b{0x00};
  std::string body = salt + std::string(1, '\0') + key;
  PutText(b, body);
  return b;
}

class LoginTest : public testing::AccountsFixture {
 protected:
  void SetUp() override {
    LoadAccounts({user_});
    users::LoginGuard().TEST_Clear();
    keys_given = 0;
  }
  // The answer to the n-th challenge of the test.
  std::string Answer(const std::string& password, int n = 1) const {
    return util::CreateHash(users::PasswordHash(password, user_.Salt) + KeyNo(n));
  }
  users::UserT user_ = testing::MakeAccount("alice", "pw");
};

TEST_F(LoginTest, VersionSaltAndSessionKeyBytes) {
  FakeStream s(Cat({{254}, LoginMsg(0, "ALICE"), LoginMsg(1, Answer("pw"))}), 3);
  LoginResult r = Login(s);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.user.Login, "alice");
  ASSERT_EQ(r.key.size(), 20u);
  EXPECT_EQ(r.key[0], 'q');
  EXPECT_TRUE(Sessions().TEST_IsLive(r.key));
  std::vector<uint8_t> key_packet{0x00, 0x00, 0x00, 0x00, 0x18};
  PutText(key_packet, r.key);
  EXPECT_EQ(s.out(),
            Cat({{0x00, 0x00, 0x00, 0x00, 0x01, 0x01}, SaltReply(user_.Salt, "k1"), key_packet}));
  Sessions().DropLive(r.key);
}

TEST_F(LoginTest, RefusalsCostTries) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    int64_t tries;
    size_t error_packets;
  } cases[] = {
      {"unknown login", Cat({LoginMsg(0, "bob"), LoginMsg(1, Answer("pw"))}), 1, 1},
      {"three wrong answers",
       Cat({LoginMsg(0, "alice"), LoginMsg(1, "x"), LoginMsg(0, "alice"), LoginMsg(1, "y"),
            LoginMsg(0, "alice"), LoginMsg(1, "z"), LoginMsg(0, "alice"),
            LoginMsg(1, Answer("pw", 4))}),
       3, 3},
      {"tryConnect 0 reads as 1", Cat({LoginMsg(1, "x"), LoginMsg(1, Answer("pw"))}), 0, 1},
      // The key of a challenge is good for one answer: a second one finds none.
      {"an answer per key",
       Cat({LoginMsg(0, "alice"), LoginMsg(1, "x"), LoginMsg(1, Answer("pw"))}), 2, 2},
  };
  std::vector<uint8_t> refused = ErrorBytes("#13002 incorrect login or password");
  for (const Case& c : cases) {
    users::LoginGuard().TEST_Clear();
    keys_given = 0;
    FakeStream s(c.wire);
    LoginResult r = Login(s, c.tries);
    EXPECT_FALSE(r.ok) << c.name;
    std::vector<uint8_t> want;
    for (size_t i = 0; i < c.error_packets; ++i) {
      // Each challenge is answered with a salt reply of the usual form, a login without an
      // account included.
      if (c.wire[0] == 0 && (i == 0 || c.error_packets == 3)) {
        auto salt = users::Users.GetLoginSalt(c.wire[4] == 3 ? "bob" : "alice").Salt;
        auto reply = SaltReply(salt, KeyNo(static_cast<int>(i) + 1));
        want.insert(want.end(), reply.begin(), reply.end());
      }
      want.insert(want.end(), refused.begin(), refused.end());
    }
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
    FakeStream other(LoginMsg(2, *key));
    EXPECT_FALSE(Login(other, 3, "192.0.2.9").ok);
    EXPECT_EQ(other.out(), ErrorBytes("#17001 invalid session"));
  }
  FakeStream s(LoginMsg(2, *key));
  LoginResult r = Login(s);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(s.out(), std::vector<uint8_t>{0x00});
  EXPECT_EQ(r.dbs.count(5), 1u);
  EXPECT_EQ(r.ring->Get().size(), 1u);
  {
    FakeStream busy(LoginMsg(2, *key));
    EXPECT_FALSE(Login(busy, 3).ok);
    EXPECT_EQ(busy.out(), ErrorBytes("#17002 session busy other connection"));
  }
  {
    // An unknown key is a counted try; the connection goes on while tries remain.
    FakeStream unknown(Cat({LoginMsg(2, "q123"), {254}}));
    EXPECT_FALSE(Login(unknown, 2).ok);
    EXPECT_EQ(unknown.out(),
              Cat({ErrorBytes("#17001 invalid session"), {0x00, 0x00, 0x00, 0x00, 0x01, 0x01}}));
  }
  Sessions().DropLive(*key);
}

// A parked session resumes only while its account keeps the login and password it logged in
// with; otherwise the resume is refused as an unknown key and the session is gone.
TEST_F(LoginTest, ResumeRefusedOnceTheAccountChanged) {
  struct Case {
    const char* what;
    std::function<void(users::UserT&)> change;  // empty: the account is removed
  } cases[] = {
      {"new password", [](users::UserT& u) { u.Password = users::PasswordHash("new", u.Salt); }},
      {"disabled", [](users::UserT& u) { u.Disabled = true; }},
      {"renamed", [](users::UserT& u) { u.Login = "alice2"; }},
      {"removed", {}},
  };
  for (const Case& c : cases) {
    LoadAccounts({user_});
    auto key = Sessions().NewLiveKey();
    ASSERT_TRUE(key);
    SessionT parked;
    parked.Ip = kIp;
    parked.User = user_;
    parked.DropTime = std::chrono::system_clock::now();
    Sessions().Park(*key, parked);
    if (c.change) {
      users::UserT changed = user_;
      c.change(changed);
      ASSERT_TRUE(changed.Login == user_.Login ? users::Users.Set(changed)
                                               : users::Users.Rename(user_.Login, changed));
    } else {
      ASSERT_TRUE(users::Users.Remove(user_.Login));
    }
    FakeStream s(LoginMsg(2, *key));
    EXPECT_FALSE(Login(s).ok) << c.what;
    EXPECT_EQ(s.out(), ErrorBytes("#17001 invalid session")) << c.what;
    EXPECT_FALSE(Sessions().TEST_IsParked(*key)) << c.what;
    EXPECT_FALSE(Sessions().TEST_IsLive(*key)) << c.what;
  }
}

}  // namespace
}  // namespace korvald::tcp_clien_api
