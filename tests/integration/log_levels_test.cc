// The level of what the real binary logs about its operator's and its clients' everyday doings:
// ends of connections a client asked for are INFO, a replication document that is not there is
// INFO while one that is broken stays ERROR, unknown configuration keys are one WARNING each, and
// a web login is logged as a TCP login is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "integration/tcp_client.h"
#include "integration/web_commands.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;

// The levels ("INFO", "ERROR", ...) of the lines of `out` that hold `text`.
std::set<std::string> LevelsOf(const std::string& out, const std::string& text) {
  std::set<std::string> levels;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
    const size_t line = out.rfind('\n', at);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    levels.insert(out.substr(begin, out.find(':', begin) - begin));
  }
  return levels;
}

using Levels = std::set<std::string>;

size_t CountOf(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

class LogLevelTest : public WebCommandTest {
 protected:
  // Waits until the server has logged `text` more than `seen` times, then the levels of its
  // lines.
  Levels Logged(const std::string& text, size_t seen = 0) {
    EXPECT_TRUE(PollUntil([&] { return CountOf(server_->Output(), text) > seen; }))
        << text << "\n"
        << server_->Output();
    return LevelsOf(server_->Output(), text);
  }
  size_t Count(const std::string& text) { return CountOf(server_->Output(), text); }
  void WriteConfig(const std::string& extra_top, const std::string& extra_web) {
    std::ofstream(dir_ / "config.db.json")
        << R"({"port": )" << tcp_port_ << R"(, "address": "127.0.0.1", "cpu": 2, )" << extra_top
        << R"("web_client_api": {)" << extra_web << R"("port": )" << web_port_
        << R"(, "address": "127.0.0.1", "timeout": "1m"}})";
  }
};

// Regression: each of these normal ends was logged at ERROR.
TEST_F(LogLevelTest, EndsOfConnectionsThatTheClientAskedForAreInfo) {
  socket_->ws.close(websocket::close_code::normal);
  EXPECT_EQ(Logged(" read: The WebSocket stream was gracefully closed at both endpoints"),
            Levels{"INFO"});
  auto away = Open(Login());
  ASSERT_TRUE(away);
  away->ws.close(websocket::close_code::going_away);
  EXPECT_EQ(Logged(" disconnect:  The WebSocket stream was gracefully closed"), Levels{"INFO"});

  // A TCP client that ends its connection between two login-phase messages (the start-up's port
  // probes do the same before any message). Each client comes from an address of its own: lines
  // that one address repeats are summarised.
  const std::string eof = "error read packet type EOF";
  const size_t probes = Count(eof);
  {
    TcpClient c(tcp_port_, 5, "127.0.0.2");
    c.Send({254});
    ASSERT_EQ(c.Recv(6).size(), 6u);
  }
  EXPECT_EQ(Logged(eof, probes), Levels{"INFO"});
  // A message cut off inside is still an error, and so is a reset.
  {
    TcpClient c(tcp_port_, 5, "127.0.0.3");
    c.Send({0, 0, 0});
  }
  EXPECT_EQ(Logged("error read len packet EOF"), Levels{"ERROR"});
  {
    TcpClient c(tcp_port_, 5, "127.0.0.4");
    c.Reset();
  }
  EXPECT_EQ(Logged("error read packet type Connection reset by peer"), Levels{"ERROR"});
}

// Regression: web logins left no line, TCP logins do.
TEST_F(LogLevelTest, WebLoginIsLoggedWithoutItsUidOrAnswer) {
  const std::string enter = "user admin enter";
  const size_t before = Count(enter);  // the fixture's login
  EXPECT_EQ(before, 1u) << server_->Output();
  const std::string uid = Login();
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(Logged(enter, before), Levels{"INFO"});
  // A refused login is no entry.
  EXPECT_TRUE(Login("admin", "wrong").empty());
  EXPECT_EQ(Count(enter), before + 1);
  EXPECT_EQ(server_->Output().find(uid), std::string::npos) << server_->Output();
  EXPECT_EQ(ReadText(dir_ / "log" / DayLogName()).find(uid), std::string::npos);
}

// "user admin enter" named no address, and a resumed session, the end of a logged-in connection
// and a websocket left no line that named the account: the day's log could not say who was
// logged in from where. Each names the account and the client address, the same text on both
// ports.
TEST_F(LogLevelTest, EachLoginResumeAndLeaveNamesTheAccountAndTheAddress) {
  std::string key;
  {
    TcpClient c(tcp_port_, 5, "127.0.0.2");
    key = c.LogIn("admin", password_);
    ASSERT_FALSE(key.empty());
  }
  ASSERT_FALSE(Logged("user admin leave from 127.0.0.2 (tcp)").empty());
  {
    TcpClient c(tcp_port_, 5, "127.0.0.2");
    c.Send(Cat({{2}, Text(key)}));
    ASSERT_EQ(c.Recv(1), Bytes{0});
    c.Send({0});  // Disconnect
  }
  ASSERT_FALSE(Login("admin", "", "127.0.0.3").empty());
  auto ws = Open(Login());
  ASSERT_TRUE(ws);
  ws->ws.close(websocket::close_code::normal);
  const std::pair<const char*, size_t> lines[] = {
      {"user admin enter from 127.0.0.2 (tcp)", 0},
      {"user admin resume from 127.0.0.2 (tcp)", 0},
      {"user admin leave from 127.0.0.2 (tcp)", 1},  // both connections
      {"user admin enter from 127.0.0.3 (web)", 0},
      {"user admin open from 127.0.0.1 (websocket)", 0},
      {"user admin leave from 127.0.0.1 (websocket)", 0},
  };
  for (const auto& [line, seen] : lines) EXPECT_EQ(Logged(line, seen), Levels{"INFO"}) << line;
  const std::string file = ReadText(dir_ / "log" / DayLogName());
  for (const auto& [line, seen] : lines) EXPECT_NE(file.find(line), std::string::npos) << line;
}

TEST_F(LogLevelTest, MissingReplicationDocumentIsInfoABrokenOneAnError) {
  const std::string broken = "#19001 main config replication broken";
  EXPECT_EQ(Logged(broken), Levels{"INFO"});
  // Two documents where one belongs.
  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    fs::create_directories(dir_ / "cfg" / "replications");
    std::ofstream(dir_ / "cfg" / "replications" / "r1") << R"({"id": "r1"})";
    std::ofstream(dir_ / "cfg" / "replications" / "r2") << R"({"id": "r2"})";
  }));
  EXPECT_EQ(Logged(broken), Levels{"ERROR"});
  // One document that cannot be read as the settings.
  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    fs::remove(dir_ / "cfg" / "replications" / "r2");
    std::ofstream(dir_ / "cfg" / "replications" / "r1") << R"({"id": "r1", "Status": "up"})";
  }));
  EXPECT_EQ(Logged("replication settings: invalid value of 'Status'"), Levels{"ERROR"});
}

TEST_F(LogLevelTest, EveryUnknownConfigurationKeyIsOneWarning) {
  EXPECT_EQ(server_->Output().find("WARNING: "), std::string::npos) << server_->Output();
  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    WriteConfig(R"("baseAutoRepiar": true, "BASEAUTOREPAIR": false, "looping": {"typ": 1}, )",
                R"("prot": 7000, "Enable": true, )");
  }));
  const std::string out = server_->Output();
  for (const char* key : {"\"baseAutoRepiar\"", "\"web_client_api.prot\"", "\"looping.typ\""}) {
    EXPECT_EQ(LevelsOf(out, key), Levels{"WARNING"}) << key << "\n" << out;
    EXPECT_EQ(out.find(key), out.rfind(key)) << key << "\n" << out;
  }
  // Keys in another case are known keys.
  EXPECT_EQ(out.find("BASEAUTOREPAIR"), std::string::npos) << out;
  EXPECT_EQ(out.find("Enable"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvald::testing
