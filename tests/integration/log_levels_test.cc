// The level of what the real binary logs about its operator's and its clients' everyday doings:
// ends of connections a client asked for are INFO, a replication document that is not there is
// INFO while one that is broken stays ERROR, unknown configuration keys are one WARNING each, and
// a web login is logged as a TCP login is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include "integration/base_rows.h"
#include "integration/log_lines.h"
#include "integration/tcp_client.h"
#include "integration/web_commands.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;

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

// Regression: a client that asked for a base that does not exist, or for a broken one, was
// logged at ERROR with neither the base nor the client; so were a websocket that ended without a
// close frame and the replies left for a TCP client that had gone.
TEST_F(LogLevelTest, ClientMistakesAndEndsAreNoErrors) {
  {
    TcpClient c(tcp_port_, 5, "127.0.0.5");
    ASSERT_FALSE(c.LogIn("admin", password_).empty());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c.Ack(2, Cat({I64(1), Text("nope")})).error, "#11002 incorrect base name");
    }
    // A base whose data file is of no format this server reads is broken.
    const fs::path folder = dir_ / "bases";
    ASSERT_TRUE(
        c.Ack(1, Cat({Text("odd"), Text(""), Text(folder.string()), Text("fs"), Text("64mb")})).ok);
    std::fstream(folder / "odd.db", std::ios::in | std::ios::out | std::ios::binary) << "junk";
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(c.Ack(2, Cat({I64(1), Text("odd")})).error, "#10012 base corrupted");
    }
  }
  const std::string unknown = "client admin@127.0.0.5 cannot open base \"nope\": #11002";
  EXPECT_EQ(Logged(unknown), Levels{"INFO"});
  EXPECT_EQ(Count(unknown), 1u) << server_->Output();  // the repeats wait for the next minute
  EXPECT_EQ(Count("cannot open base \"odd\""), 0u) << server_->Output();  // the same client
  EXPECT_EQ(Logged("open base " + (dir_ / "bases" / "odd").string() + ": #10014"),
            Levels{"ERROR"});  // what the operator must look at

  // A websocket dropped without a close frame.
  auto dropped = Open(Login());
  ASSERT_TRUE(dropped);
  dropped->ws.next_layer().close();
  EXPECT_EQ(Logged(" read: End of file"), Levels{"INFO"});

  // A TCP client that asks for more than the socket holds and goes before it reads the replies.
  {
    TcpClient c(tcp_port_, 5, "127.0.0.6");
    ASSERT_FALSE(c.LogIn("admin", password_).empty());
    ASSERT_TRUE(CreateBase(c, "big", (dir_ / "bases").string()).ok);
    ASSERT_TRUE(CreateLintSeries(c, "big", 1).ok);
    ASSERT_TRUE(c.Ack(2, Cat({I64(1), Text("big")})).ok);
    Rows rows;
    for (int64_t t = 0; t < 5000; ++t) rows[t] = t;
    ASSERT_TRUE(AddRows(c, 1, 1, rows).ok);
    const Bytes read = Request(25, Cat({I64(1),
                                        I64(1),
                                        {1},
                                        I64(5000),
                                        I64(std::numeric_limits<int64_t>::min()),
                                        I64(std::numeric_limits<int64_t>::max()),
                                        I16(0)}));
    Bytes many;
    for (int i = 0; i < 200; ++i) many.insert(many.end(), read.begin(), read.end());
    c.Send(many);  // 20 MB of replies that nobody reads
    c.Reset();
  }
  EXPECT_TRUE(PollUntil([&] { return Count("tcp reply: ") + Count("error write response ") > 0; }))
      << server_->Output();
  for (const char* line : {"tcp reply: ", "error write response "}) {
    EXPECT_EQ(LevelsOf(server_->Output(), line).count("ERROR"), 0u) << server_->Output();
  }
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
