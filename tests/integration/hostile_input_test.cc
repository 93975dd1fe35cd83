// What a client can send the real binary that used to stop it for everyone: a websocket frame
// nested 200 000 levels deep from an account without a single permission flag (the process died
// of a stack overflow), and settings that every client then suffers (a query time-out of no
// length, hundreds of network threads, negative counts). Each is refused, and the socket and the
// server go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "integration/tcp_client.h"
#include "integration/web_fixture.h"

namespace korvald::testing {
namespace {

using nlohmann::json;

enum TcpCode : uint8_t { kPropsGetInfo = 19, kPropsSet = 20 };

class HostileInputTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    if (HasFatalFailure()) return;
    admin_ = Open(Login());
    ASSERT_TRUE(admin_);
    ASSERT_NO_FATAL_FAILURE(AddPlainAccount(*admin_));
  }

  // The server's thread count (its /proc status line).
  int Threads() {
    std::ifstream in("/proc/" + std::to_string(server_->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  }

  std::unique_ptr<Socket> admin_;
};

std::string Nest(const char* open, const char* close, size_t levels, const std::string& inner) {
  std::string s;
  s.reserve(levels * (std::strlen(open) + std::strlen(close)) + inner.size());
  for (size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST_F(HostileInputTest, DeepAndHugeFramesAreDroppedAndTheSocketGoesOn) {
  TcpClient tcp(tcp_port_);
  ASSERT_FALSE(tcp.LogIn("plain", "pw").empty());
  auto ws = Open(Login("plain", "pw"));
  ASSERT_TRUE(ws);

  std::string wide = R"({"cmd":"ping","id":"w","p":[0)";
  for (size_t i = 0; i < (size_t{1} << 20); ++i) wide += ",0";
  wide += "]}";
  const std::vector<std::string> frames = {
      // The frame seen to kill the server: 400 kB of lists as "p".
      R"({"cmd":"ping","id":"2","p":)" + Nest("[", "]", 200000, "") + "}",
      R"({"cmd":"ping","id":"3","p":)" + Nest(R"({"a":)", "}", 200000, "0") + "}",
      R"({"cmd":"getBase","id":"4","p":{"baseName":)" + Nest("[", "]", 200000, "") + "}}",
      // 1 MiB of nothing but opening brackets, and "p" just past the bound.
      std::string(size_t{1} << 20, '['),
      R"({"cmd":"ping","id":"5","p":)" + Nest("[", "]", 128, "") + "}",
      // More values than a frame may hold.
      wide,
  };
  int n = 0;
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame.substr(0, 40) + " (" + std::to_string(frame.size()) + " bytes)");
    ws->ws.binary(false);
    ws->ws.write(boost::asio::buffer(frame));
    // A refused frame gets no reply: the next one read is that of a later ping.
    const std::string id = "after-" + std::to_string(++n);
    json pong = json::parse(ws->Roundtrip(json{{"cmd", "ping"}, {"id", id}}.dump()));
    EXPECT_EQ(pong["id"], id);
    EXPECT_EQ(pong["code"], 0);
  }
  // Within the bounds a deep "p" is still a request.
  json deep =
      json::parse(ws->Roundtrip(R"({"cmd":"ping","id":"6","p":)" + Nest("[", "]", 127, "") + "}"));
  EXPECT_EQ(deep["id"], "6");
  json base = json::parse(ws->Roundtrip(R"({"cmd":"getBase","id":"7","p":{"baseName":[[1]]}})"));
  EXPECT_EQ(base["id"], "7");
  EXPECT_NE(base["code"], 0);

  // Every other client kept its connection.
  Reply cpu = tcp.Data(kPropsGetInfo, Text("cpu"));
  EXPECT_TRUE(cpu.ok) << cpu.error;
  EXPECT_EQ(admin_->Command({{"cmd", "ping"}, {"id", "admin"}})["code"], 0);
}

// The property commands need CreateUser: the administrator sends them here.
TEST_F(HostileInputTest, SettingsOutOfRangeAreRefusedAndLeftAsTheyWere) {
  TcpClient tcp(tcp_port_);
  ASSERT_FALSE(tcp.LogIn("admin", password_).empty());
  Socket* ws = admin_.get();
  auto props = [ws](json inst) {
    return ws->Command({{"cmd", "updateProps"}, {"id", "p"}, {"p", {{"PropsInst", inst}}}});
  };
  const json before = ws->Command({{"cmd", "getPropsList"}, {"id", "l"}, {"p", json::object()}});
  const int threads = Threads();
  ASSERT_GT(threads, 0);

  const int64_t hw = std::max(1u, std::thread::hardware_concurrency());
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  for (int64_t cpu : {hw + 1, int64_t{256}, int64_t{1000000000}, int64_t{-1}, kMin}) {
    SCOPED_TRACE(cpu);
    EXPECT_EQ(tcp.Ack(kPropsSet, Cat({Text("cpu"), I64(cpu)})).error,
              "#11043 invalid value cpu properties");
    EXPECT_EQ(props({{"cpu", static_cast<double>(cpu)}})["code"], 11043);
  }
  for (int64_t size : {int64_t{-1}, kMin}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(tcp.Ack(kPropsSet, Cat({Text("read_cache_size"), I64(size)})).error,
              "#11044 invalid value read_cache_size properties");
    EXPECT_EQ(props({{"read_cache_size", static_cast<double>(size)}})["code"], 11044);
  }
  for (const char* lt : {"-1s", "0s"}) {
    SCOPED_TRACE(lt);
    EXPECT_EQ(tcp.Ack(kPropsSet, Cat({Text("looping"), {2}, Text(lt)})).error,
              "#11046 invalid looping duration");
    EXPECT_EQ(props({{"looping", {{"type", 2}, {"lt", lt}}}})["code"], 11046);
  }
  for (const char* timeout : {"-1s", "0s", "1ns", "-9223372036854775808ns"}) {
    SCOPED_TRACE(timeout);
    Reply r = tcp.Ack(
        kPropsSet,
        Cat({Text("web_client_api"), Text("127.0.0.1"), I64(web_port_), {0}, Text(timeout)}));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("invalid timeout value"), std::string::npos) << r.error;
    json w = props({{"web_client_api", {{"timeout", timeout}}}});
    EXPECT_EQ(w["code"], -1) << w;
  }
  EXPECT_EQ(props({{"web_client_api", {{"port", 70000}}}})["code"], 11041);

  // Nothing changed: not the settings, not the threads.
  const json after = ws->Command({{"cmd", "getPropsList"}, {"id", "l"}, {"p", json::object()}});
  EXPECT_EQ(after["p"], before["p"]);
  EXPECT_EQ(Threads(), threads);
  // What is in range is still taken.
  EXPECT_TRUE(tcp.Ack(kPropsSet, Cat({Text("cpu"), I64(hw)})).ok);
  EXPECT_EQ(props({{"web_client_api", {{"timeout", "1s"}}}})["code"], 0);
}

// A refused change used to be half made: TCP PropsSet "web_client_api" with a time-out that does
// not parse was refused after it had stored the port and the enable flag, and the web command
// applied its keys one by one ({"cpu": 1, "port": 99999} set cpu 1), so that the next accepted
// change wrote the refused values to the file. Every value is checked before any is stored.
TEST_F(HostileInputTest, ARefusedChangeLeavesEverySettingAndTheFileAsTheyWere) {
  TcpClient tcp(tcp_port_);
  ASSERT_FALSE(tcp.LogIn("admin", password_).empty());
  Socket* ws = admin_.get();
  auto list = [ws] {
    return ws->Command({{"cmd", "getPropsList"}, {"id", "l"}, {"p", json::object()}})["p"];
  };
  const json before = list();
  ASSERT_EQ(before["PropsList"]["cpu"], 2) << before;

  Reply r = tcp.Ack(kPropsSet, Cat({Text("web_client_api"), Text(""), I64(1), {1}, Text("bogus")}));
  EXPECT_EQ(r.error, R"(time: invalid duration "bogus")");
  struct Case {
    json inst;
    int code;
  } cases[] = {
      {{{"cpu", 1}, {"port", 99999}}, 11041},
      {{{"port", 7000}, {"read_cache_size", -5}}, 11044},
      {{{"web_client_api", {{"enable", true}, {"port", 1}, {"address", "nowhere"}}}}, 11040},
      {{{"web_client_api", {{"enable", true}, {"port", 1}, {"timeout", "0s"}}}}, -1},
      {{{"db_path", "elsewhere"}, {"looping", {{"type", 2}, {"lt", "-1s"}}}}, 11046},
  };
  for (const Case& c : cases) {
    json reply = ws->Command({{"cmd", "updateProps"}, {"id", "p"}, {"p", {{"PropsInst", c.inst}}}});
    EXPECT_EQ(reply["code"], c.code) << c.inst;
  }
  EXPECT_EQ(list(), before);

  // The next accepted change writes only itself.
  json ok = ws->Command(
      {{"cmd", "updateProps"}, {"id", "p"}, {"p", {{"PropsInst", {{"base_auto_repair", true}}}}}});
  ASSERT_EQ(ok["code"], 0) << ok;
  json file = json::parse(ReadText(dir_ / "config.db.json"));
  EXPECT_EQ(file["cpu"], 2);
  EXPECT_EQ(file["port"], tcp_port_);
  EXPECT_EQ(file["db_path"], "");
  EXPECT_EQ(
      file["web_client_api"],
      json({{"enable", false}, {"port", web_port_}, {"address", "127.0.0.1"}, {"timeout", "1m"}}));
  EXPECT_EQ(file["looping"], json({{"type", 0}, {"lt", ""}}));
}

}  // namespace
}  // namespace korvald::testing
