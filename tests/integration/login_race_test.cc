// Two clients of the real binary that make one login at the same moment, by creating an account or
// by renaming one: one of them gets it, the other the refusal of a login in use ("bad login"),
// over TCP and over the web.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "integration/tcp_client.h"
#include "integration/web_commands.h"

namespace korvald::testing {
namespace {

using nlohmann::json;

enum Code : uint8_t { kUserCreate = 15, kUserUpdate = 17 };

// Rounds of one race each: enough for both requests to pass the early check now and then.
constexpr int kRounds = 40;

class LoginRaceTest : public WebCommandTest {};

TEST_F(LoginRaceTest, TcpLoserGetsBadLogin) {
  TcpClient a(tcp_port_), b(tcp_port_);
  ASSERT_FALSE(a.LogIn("admin", password_).empty());
  ASSERT_FALSE(b.LogIn("admin", password_).empty());
  auto race = [&](const Bytes& ra, uint8_t ca, const Bytes& rb, uint8_t cb) {
    Reply x, y;
    std::thread t([&] { y = b.Ack(cb, rb); });
    x = a.Ack(ca, ra);
    t.join();
    EXPECT_NE(x.ok, y.ok) << x.error << " / " << y.error;
    EXPECT_EQ(x.ok ? y.error : x.error, "bad login");
  };
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    const Bytes create = Cat({Text("new" + n), Text("pw")});
    race(create, kUserCreate, create, kUserCreate);
    ASSERT_TRUE(a.Ack(kUserCreate, Cat({Text("a" + n), Text("pw")})).ok);
    ASSERT_TRUE(a.Ack(kUserCreate, Cat({Text("b" + n), Text("pw")})).ok);
    race(Cat({Text("a" + n), Text("c" + n), Text("pw")}), kUserUpdate,
         Cat({Text("b" + n), Text("c" + n), Text("pw")}), kUserUpdate);
  }
}

TEST_F(LoginRaceTest, WebLoserGetsBadLogin) {
  auto other = Open(Login());
  ASSERT_TRUE(other);
  auto race = [&](const json& ra, const json& rb) {
    socket_->ws.write(asio::buffer(ra.dump()));
    other->ws.write(asio::buffer(rb.dump()));
    json x = json::parse(socket_->Read()), y = json::parse(other->Read());
    // Either may see the other's change as an event first.
    while (x.contains("type")) x = json::parse(socket_->Read());
    while (y.contains("type")) y = json::parse(other->Read());
    EXPECT_NE(x["code"] == 0, y["code"] == 0) << x << y;
    const json& lost = x["code"] == 0 ? y : x;
    EXPECT_EQ(lost["code"], 13001) << lost;
    EXPECT_EQ(lost["desc"], "#13001 bad login") << lost;
  };
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    const json create = {
        {"cmd", "addUser"}, {"id", "1"}, {"p", {{"login", "new" + n}, {"password", "pw"}}}};
    race(create, create);
    for (const std::string& l : {"a" + n, "b" + n}) {
      json r = Cmd("addUser", {{"login", l}, {"password", "pw"}});
      ASSERT_EQ(r["code"], 0) << r;
    }
    auto rename = [&](const std::string& from) {
      return json{{"cmd", "updateUser"},
                  {"id", "1"},
                  {"p", {{"login", from}, {"UserInst", {{"login", "c" + n}}}}}};
    };
    race(rename("a" + n), rename("b" + n));
  }
}

}  // namespace
}  // namespace korvald::testing
