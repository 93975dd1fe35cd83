// Connections that end by a reset (RST) in the middle of a request, against the real binary: for
// every command of the TCP command table, a logged-in client with a base open sends the code and
// a request cut short at several points, then resets. The server must log the connection's end
// and go on serving: a client logged in from the start still gets its replies, and the server
// stops cleanly at the end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "tcp_clien_api/commands.h"
#include "testing/test_dir.h"

namespace korvald::testing {
namespace {

using tcp_clien_api::RequestKind;

constexpr int64_t kBaseId = 5;
constexpr int64_t kLINT = 4;

// Where a request stops before the reset.
struct Cut {
  const char* what;
  // The bytes sent after the command code, for a command that carries a request packet.
  Bytes bytes;
};

// A request that announces 64 payload bytes.
const std::vector<Cut> kPacketCuts = {
    {"inside the length field", {0, 0}},
    {"before the payload", U32(64)},
    {"inside the payload", Cat({U32(64), I64(kBaseId), {0, 0, 0}})},
};

class TcpResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTcpConfig(dir_.path(), port_);
    ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir_.path(), "admin", "pw"));
    ASSERT_NO_FATAL_FAILURE(StartServer(dir_.path(), port_, server_));
  }
  void TearDown() override { StopServer(server_); }

  // Logs in and opens the base "plant" as kBaseId.
  void Open(TcpClient& c) {
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c.LogIn("admin", "pw").empty());
    Reply opened = c.Ack(2, Cat({I64(kBaseId), Text("plant")}));
    ASSERT_TRUE(opened.ok) << opened.error;
  }

  TestDir dir_{"tcp_reset"};
  int port_ = FreePort();
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(TcpResetTest, ResetInsideAnyRequestLeavesTheServerServing) {
  TcpClient watcher(port_);
  ASSERT_TRUE(watcher.ok());
  ASSERT_FALSE(watcher.LogIn("admin", "pw").empty());
  Reply created = watcher.Ack(
      1, Cat({Text("plant"), Text(""), Text((dir_ / "db").string()), Text("fs"), Text("64mb")}));
  ASSERT_TRUE(created.ok) << created.error;
  ASSERT_TRUE(
      watcher
          .Ack(8,
               Cat({Text("plant"), I64(1), Text("s1"), I64(kLINT), {0}, Text(""), {0}, Text("")}))
          .ok);
  ASSERT_TRUE(watcher.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);

  int64_t t = 0;
  // Each reset connection comes from an address of its own: the end of a session is logged once
  // a minute per account and address.
  int from = 0;
  for (int code = 0; code < 256; ++code) {
    const tcp_clien_api::CommandInfo* cmd = tcp_clien_api::FindCommand(static_cast<uint8_t>(code));
    if (!cmd) continue;
    const std::vector<Cut> cuts =
        cmd->request == RequestKind::kNone ? std::vector<Cut>{{"after the code", {}}} : kPacketCuts;
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::string(cmd->name) + " (" + std::to_string(code) + "), " + cut.what);
      ++from;
      const std::string address =
          "127.0." + std::to_string(1 + from / 250) + "." + std::to_string(1 + from % 250);
      int client_port = 0;
      {
        TcpClient c(port_, 5, address.c_str());
        ASSERT_NO_FATAL_FAILURE(Open(c));
        client_port = c.LocalPort();
        c.Send(Cat({{static_cast<uint8_t>(code)}, cut.bytes}));
        c.Reset();
      }
      ASSERT_TRUE(server_->WaitFor("disconnect " + address + ":" + std::to_string(client_port)))
          << server_->Output();
      // The connection that was there all along is served: a row stored and read back.
      ++t;
      const Bytes record = Cat({I64(1), {0}, I64(t), I64(t * 10), {0, 0, 0, 1}});
      Reply stored = watcher.Ack(32, Cat({I64(kBaseId), record}));
      ASSERT_TRUE(stored.ok) << stored.error;
      watcher.Send(Request(33, Cat({I64(kBaseId), I64(1)})));
      ASSERT_EQ(watcher.RecvPacket(),
                Cat({{0x00, 0, 0, 0, 20}, I64(t), I64(t * 10), {0, 0, 0, 1}}));
    }
  }
}

}  // namespace
}  // namespace korvald::testing
