// Who may use the web API of the real binary: the query endpoints need a live session uid of an
// enabled account with the URL-read flag; a disabled, removed or renamed account loses its
// sockets, uids, TCP connections and parked TCP sessions at once (changed over the web or over
// TCP), and a new password its uids and parked sessions; the first account cannot be
// changed over TCP; tag-group commands reach only the groups of a registered base.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/tcp_client.h"
#include "integration/web_fixture.h"
#include "users/legacy_udl.h"

namespace korvald::testing {
namespace {

using nlohmann::json;

class WebAccessTest : public WebTest {
 protected:
  // A command on socket `s` with the request id "1".
  static json Cmd(Socket& s, const std::string& cmd, json p) {
    return s.Command({{"cmd", cmd}, {"id", "1"}, {"p", std::move(p)}});
  }
  void AddBase(Socket& s, const std::string& name) {
    auto r = Cmd(s, "addBase",
                 {{"baseName", name}, {"db_size", "64mb"}, {"path", (dir_ / "bases").string()}});
    ASSERT_EQ(r["code"], 0) << r;
  }
  void AddUser(Socket& s, const std::string& login, json permission) {
    auto r = Cmd(s, "addUser", {{"login", login}, {"password", "pw"}, {"permission", permission}});
    ASSERT_EQ(r["code"], 0) << r;
  }
  // True once the server has closed the socket's connection within a few seconds (whatever it
  // sent before is passed over; the socket is of no further use).
  static bool ClosedByServer(Socket& s) {
    const int fd = s.ws.next_layer().native_handle();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }
};

TEST_F(WebAccessTest, QueriesNeedTheUidOfAnAccountAllowedToRead) {
  std::string uid = Login();
  auto a = Open(uid);
  ASSERT_TRUE(a);
  ASSERT_NO_FATAL_FAILURE(AddBase(*a, "qb"));
  ASSERT_NO_FATAL_FAILURE(AddUser(*a, "reader", {{"create_base", true}}));  // no URL-read flag
  std::string reader = Login("reader", "pw");
  ASSERT_FALSE(reader.empty());

  const std::string denied = "#13006 permission denied";
  const std::string range = "/api/getrange?baseName=qb&serId=1&timeMin=0&timeMax=9";
  for (const std::string& target : std::vector<std::string>{
           range, range + "&uid=", range + "&uid=f0123", range + "&uid=" + reader,
           "/api/getboundary?baseName=nobase&serId=1", "/api/GETBOUNDARY?baseName=qb&uid=nope"}) {
    auto res = Get(target);
    EXPECT_EQ(res.result_int(), 200) << target;
    EXPECT_EQ(res.body(), denied) << target;
  }
  EXPECT_EQ(Get(range + "&uid=" + uid).body(), "incorrect dpi");
  EXPECT_EQ(Get("/api/getboundary?baseName=nobase&serId=1&uid=" + uid).body(),
            "#10001 base not found");
  // Commands other than the two queries stay unanswered, uid or not.
  EXPECT_EQ(Get("/api/unknown").body(), "");
  // The uid is a credential: it never reaches the log.
  EXPECT_EQ(server_->Output().find(uid), std::string::npos);
}

enum TcpCode : uint8_t {
  kBaseCreate = 1,
  kUserGetInfo = 14,
  kUserCreate = 15,
  kUserRemove = 16,
  kUserUpdate = 17,
};

// The request of a TCP base creation of base `name` in `folder`.
Bytes TcpBase(const std::string& name, const std::string& folder) {
  return Cat({Text(name), Text(""), Text(folder), Text("fs"), Text("64mb")});
}

TEST_F(WebAccessTest, DisabledOrRemovedAccountsLoseSocketsUidsAndFlags) {
  auto a = Open(Login());
  ASSERT_TRUE(a);
  for (const char* login : {"u1", "u2"}) {
    ASSERT_NO_FATAL_FAILURE(AddUser(*a, login, {{"create_base", true}}));
  }
  const std::string folder = (dir_ / "bases").string();
  std::string uid1 = Login("u1", "pw"), uid2 = Login("u2", "pw");
  auto b1 = Open(uid1);
  auto b2 = Open(uid2);
  ASSERT_TRUE(b1 && b2);
  ASSERT_NO_FATAL_FAILURE(AddBase(*b1, "w1"));
  TcpClient t1(tcp_port_);
  ASSERT_FALSE(t1.LogIn("u1", "pw").empty());
  ASSERT_TRUE(t1.Ack(kBaseCreate, TcpBase("t1", folder)).ok);

  // Disabled over the web: the socket closes, its uid opens no other, its TCP connection ends.
  auto off = Cmd(*a, "updateUser", {{"login", "u1"}, {"UserInst", {{"disabled", true}}}});
  ASSERT_EQ(off["code"], 0) << off;
  b1->ws.write(asio::buffer(std::string(R"({"cmd":"ping","id":"2"})")));
  EXPECT_TRUE(ClosedByServer(*b1));
  int status = 0;
  EXPECT_EQ(Open(uid1, &status), nullptr);
  EXPECT_EQ(status, 401);
  // The TCP connection of the account ends (refused, or closed before it is asked).
  EXPECT_FALSE(t1.Ack(kBaseCreate, TcpBase("t2", folder)).ok);
  EXPECT_TRUE(t1.Closed());
  EXPECT_EQ(Get("/api/getboundary?baseName=w1&serId=1&uid=" + uid1).body(),
            "#13006 permission denied");

  // Removed over TCP: the same for the other account's socket and uid.
  TcpClient admin(tcp_port_);
  ASSERT_FALSE(admin.LogIn("admin", password_).empty());
  ASSERT_TRUE(admin.Ack(kUserRemove, Text("u2")).ok);
  EXPECT_TRUE(ClosedByServer(*b2));
  EXPECT_EQ(Open(uid2, &status), nullptr);
  EXPECT_EQ(status, 401);

  // The administrator's own socket is untouched.
  EXPECT_EQ(Cmd(*a, "ping", nullptr)["code"], 0);
}

// A TCP session parked by its connection's code 0; its key (the parking is awaited).
std::string ParkedSession(ServerProcess& server, int port, const std::string& login) {
  TcpClient c(port);
  std::string key = c.LogIn(login, "pw");
  EXPECT_FALSE(key.empty());
  const int local = c.LocalPort();
  c.Send({0});
  EXPECT_TRUE(server.WaitFor("disconnect 127.0.0.1:" + std::to_string(local)));
  return key;
}

// The reply to a resume of `key` on a new connection.
Bytes Resume(int port, const std::string& key) {
  TcpClient c(port);
  c.Send(Cat({{2}, Text(key)}));
  return c.RecvPacket();
}

Bytes ErrorPacket(const std::string& text) {
  return Cat({{0x01}, U32(static_cast<uint32_t>(4 + text.size())), Text(text)});
}

// A live TCP connection of an account that is then disabled or removed ends; its parked session
// cannot be resumed.
TEST_F(WebAccessTest, TcpSessionsOfADisabledOrRemovedAccountEnd) {
  auto a = Open(Login());
  ASSERT_TRUE(a);
  for (const char* change : {"disable", "remove"}) {
    const std::string login = std::string("op-") + change;
    ASSERT_NO_FATAL_FAILURE(AddUser(*a, login, {{"create_series", true}}));
    TcpClient live(tcp_port_);
    ASSERT_FALSE(live.LogIn(login, "pw").empty());
    const std::string parked = ParkedSession(*server_, tcp_port_, login);
    json r = change == std::string("disable")
                 ? Cmd(*a, "updateUser", {{"login", login}, {"UserInst", {{"disabled", true}}}})
                 : Cmd(*a, "removeUser", {{"login", login}});
    ASSERT_EQ(r["code"], 0) << r;
    EXPECT_FALSE(live.Data(kUserGetInfo, Text("admin")).ok) << change;
    EXPECT_TRUE(live.Closed()) << change;
    EXPECT_EQ(Resume(tcp_port_, parked), ErrorPacket("#17001 invalid session")) << change;
  }
}

// A renamed account keeps nothing: its TCP connection ends, its socket closes, its uid and its
// parked session are dropped. Above all the new account that takes the old login lends the old
// connection none of its flags: the connection is bound to the account's ID, not to the login.
// Renamed over the web and over TCP.
TEST_F(WebAccessTest, ARenamedAccountKeepsNothingAndItsOldLoginLendsNoFlags) {
  auto a = Open(Login());
  ASSERT_TRUE(a);
  TcpClient admin(tcp_port_);
  ASSERT_FALSE(admin.LogIn("admin", password_).empty());
  const std::string folder = (dir_ / "bases").string();
  for (const char* over : {"web", "tcp"}) {
    const std::string login = std::string("op-") + over;
    ASSERT_NO_FATAL_FAILURE(AddUser(*a, login, {{"create_series", true}}));
    TcpClient old(tcp_port_);
    ASSERT_FALSE(old.LogIn(login, "pw").empty());
    const std::string parked = ParkedSession(*server_, tcp_port_, login);
    const std::string spare = Login(login, "pw");
    auto ws = Open(Login(login, "pw"));
    ASSERT_TRUE(ws);

    if (over == std::string("web")) {
      json r = Cmd(*a, "updateUser", {{"login", login}, {"UserInst", {{"login", login + "-old"}}}});
      ASSERT_EQ(r["code"], 0) << r;
    } else {
      // UserUpdate: login, new login, password, name, disabled, the six flags, ip.
      const Bytes rename = Cat({Text(login),
                                Text(login + "-old"),
                                Text("pw"),
                                Text(""),
                                {0, 0, 0, 0, 0, 1, 0},
                                Text("")});
      ASSERT_TRUE(admin.Ack(kUserUpdate, rename).ok) << over;
    }
    ASSERT_NO_FATAL_FAILURE(AddUser(*a, login, {{"create_base", true}, {"create_user", true}}));

    // The old connection is refused (or closed before it asks) and ends; nothing it asked for
    // was done.
    EXPECT_FALSE(old.Ack(kBaseCreate, TcpBase("esc-" + login, folder)).ok) << over;
    const Bytes all_flags =
        Cat({Text("evil-" + login), Text("pw"), Text(""), {0, 1, 1, 1, 1, 1, 1}, Text("")});
    EXPECT_FALSE(old.Ack(kUserCreate, all_flags).ok) << over;
    EXPECT_TRUE(old.Closed()) << over;
    EXPECT_TRUE(ClosedByServer(*ws)) << over;
    EXPECT_EQ(Cmd(*a, "getUser", {{"login", "evil-" + login}})["code"], 13000) << over;
    EXPECT_EQ(Cmd(*a, "getBase", {{"baseName", "esc-" + login}})["code"], 10001) << over;

    int status = 0;
    EXPECT_EQ(Open(spare, &status), nullptr) << over;
    EXPECT_EQ(status, 401) << over;
    EXPECT_EQ(Resume(tcp_port_, parked), ErrorPacket("#17001 invalid session")) << over;
    // The renamed account logs in again under its new login.
    TcpClient again(tcp_port_);
    EXPECT_FALSE(again.LogIn(login + "-old", "pw").empty()) << over;
  }
}

// A new password drops the uids and parked sessions made with the old one; live connections and
// sockets stay.
TEST_F(WebAccessTest, ANewPasswordDropsUidsAndParkedSessions) {
  auto a = Open(Login());
  ASSERT_TRUE(a);
  ASSERT_NO_FATAL_FAILURE(AddUser(*a, "op", {{"create_series", true}}));
  TcpClient live(tcp_port_);
  ASSERT_FALSE(live.LogIn("op", "pw").empty());
  const std::string parked = ParkedSession(*server_, tcp_port_, "op");
  const std::string spare = Login("op", "pw");
  ASSERT_FALSE(spare.empty());
  auto ws = Open(Login("op", "pw"));
  ASSERT_TRUE(ws);

  json r = Cmd(*a, "updateUser", {{"login", "op"}, {"UserInst", {{"password", "new"}}}});
  ASSERT_EQ(r["code"], 0) << r;
  int status = 0;
  EXPECT_EQ(Open(spare, &status), nullptr);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(Resume(tcp_port_, parked), ErrorPacket("#17001 invalid session"));
  EXPECT_TRUE(live.Data(kUserGetInfo, Text("op")).ok);
  EXPECT_EQ(Cmd(*ws, "ping", nullptr)["code"], 0);
  EXPECT_FALSE(Login("op", "new").empty());
}

// The uid is used up as soon as its socket's close frame arrives: the client that has the
// server's answer to its close opens no other socket with it, even while the first connection
// is still being torn down. (The window was short: a round of closes and openings meets it.)
TEST_F(WebAccessTest, AUidIsUsedUpWhenItsSocketsCloseArrives) {
  for (int round = 0; round < 20; ++round) {
    const std::string uid = Login();
    auto s = Open(uid);
    ASSERT_TRUE(s);
    const uint8_t close_frame[] = {0x88, 0x80, 1, 2, 3, 4};  // masked, no body
    asio::write(s->ws.next_layer(), asio::buffer(close_frame));
    uint8_t head[2] = {0, 0};
    asio::read(s->ws.next_layer(), asio::buffer(head));
    ASSERT_EQ(head[0], 0x88);  // the server's close
    int status = 0;
    ASSERT_EQ(Open(uid, &status), nullptr) << "round " << round;
    EXPECT_EQ(status, 401);
  }
}

// The first account (ID 0), imported from a legacy account file.
class FirstAccountTest : public WebAccessTest {
 protected:
  void BeforeStart() override {
    users::UserT root;
    root.ID = 0;
    root.Login = "root";
    root.Salt = users::NewSalt();
    root.Password = users::PasswordHash("rootpw", root.Salt);
    root.Permission.CreateUser = true;
    users::UserT admin = root;
    admin.ID = 1;
    admin.Login = "admin";
    admin.Password = users::PasswordHash(password_, admin.Salt);
    const std::filesystem::path file = dir_ / std::string(users::legacy::kFileName);
    std::filesystem::remove(file);
    ASSERT_TRUE(users::legacy::WriteFile(file.string(), 2, {root, admin}, "test phrase"));
  }
  // An update of `login` to `new_login` with the password "pw" and every flag set.
  static Bytes Update(const std::string& login, const std::string& new_login) {
    return Cat(
        {Text(login), Text(new_login), Text("pw"), Text("n"), {0}, {1, 1, 1, 1, 1, 1}, Text("*")});
  }
};

TEST_F(FirstAccountTest, CannotBeChangedOverTcp) {
  TcpClient c(tcp_port_);
  ASSERT_FALSE(c.LogIn("admin", password_).empty());
  EXPECT_EQ(c.Ack(kUserUpdate, Update("root", "owned")).error,
            "#13013 this user cannot be changed");
  EXPECT_EQ(c.Ack(kUserUpdate, Update("ROOT", "owned")).error,
            "#13013 this user cannot be changed");
  EXPECT_TRUE(c.Data(kUserGetInfo, Text("root")).ok);
  EXPECT_FALSE(c.Data(kUserGetInfo, Text("owned")).ok);
  TcpClient r(tcp_port_);
  EXPECT_FALSE(r.LogIn("root", "rootpw").empty());
  // Any other account still changes.
  EXPECT_TRUE(c.Ack(kUserUpdate, Update("admin", "admin2")).ok);
}

TEST_F(WebAccessTest, GroupCommandsReachOnlyGroupsOfARegisteredBase) {
  auto a = Open(Login());
  ASSERT_TRUE(a);
  ASSERT_NO_FATAL_FAILURE(AddBase(*a, "p1"));
  ASSERT_EQ(Cmd(*a, "addSeries", {{"baseName", "p1"}, {"SeriesInst", {{"id", "5"}}}})["code"], 0);
  auto g = Cmd(*a, "addTagGroup", {{"baseName", "p1"}, {"GroupInst", {{"name", "g"}}}});
  ASSERT_EQ(g["code"], 0) << g;
  const std::string gid = g["p"]["GroupInst"]["id"];
  auto m = Cmd(*a, "addTagRefs",
               {{"baseName", "p1"}, {"groupId", gid}, {"refInst", {{{"seriesId", "5"}}}}});
  ASSERT_EQ(m["code"], 0) << m;
  const std::string mid = m["p"]["TagsInst"][0]["id"];

  // A base name that walks into the group's member folder names no base.
  for (const std::string& probe : std::vector<std::string>{"p1/." + gid, ".", "p1/"}) {
    const json key = {{"baseName", probe}, {"groupId", mid}};
    for (const auto& [cmd, extra] : std::vector<std::pair<std::string, json>>{
             {"getTagRefs", json::object()},
             {"addTagRefs", {{"refInst", {{{"seriesId", "5"}}}}}},
             {"removeTagRefs", {{"refInst", {{{"id", mid}}}}}},
             {"updateTagGroup", {{"GroupInst", {{"name", "x"}}}}},
             {"removeTagGroup", json::object()},
             {"getTagGroups", json::object()}}) {
      json p = key;
      p.update(extra);
      auto r = Cmd(*a, cmd, p);
      // The group update answers every group it cannot read with its own code.
      const std::string want =
          cmd == "updateTagGroup" ? "#18001 invalid group id" : "#10001 base not found";
      EXPECT_EQ(r["desc"], want) << probe << " " << cmd << ": " << r;
    }
  }
  auto refs = Cmd(*a, "getTagRefs", {{"baseName", "p1"}, {"groupId", gid}});
  ASSERT_EQ(refs["code"], 0) << refs;
  ASSERT_EQ(refs["p"]["TagsInst"].size(), 1u);
  EXPECT_EQ(refs["p"]["TagsInst"][0]["id"], mid);
}

}  // namespace
}  // namespace korvald::testing
