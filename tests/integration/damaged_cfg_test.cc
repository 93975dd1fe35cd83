// Damaged catalogue documents against the real binary: a torn base record and a garbled account
// record found at start-up leave only their base and their account out. The server starts, logs
// each document's file as an error, lists the damaged base as broken, serves the other base and
// the other account, never writes over the damaged files, and stops cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "testing/test_dir.h"
#include "users/user.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Name and status of every base in a base list reply (code 4).
std::vector<std::pair<std::string, int64_t>> Listed(TcpClient& c) {
  c.Send({4});
  const Bytes packet = c.RecvPacket();
  std::vector<std::pair<std::string, int64_t>> out;
  if (packet.size() < 5 || packet[0] != 0) return out;
  const Bytes payload(packet.begin() + 5, packet.end());
  FieldReader f(payload);
  for (int64_t n = f.I64(); n > 0 && !f.bad; --n) {
    std::string name = f.Text();
    f.Text();  // path
    f.Text();  // comment
    int64_t status = f.I64();
    f.Byte();  // looping type
    for (int i = 0; i < 3; ++i) f.Text();
    f.Byte();
    f.Byte();
    f.Text();
    f.Text();
    out.emplace_back(name, status);
  }
  return out;
}

TEST(DamagedCatalogueTest, DamagedBaseAndAccountDocumentsLeaveOnlyThemselvesOut) {
  TestDir dir("damaged_cfg");
  const int port = FreePort();
  WriteTcpConfig(dir.path(), port);
  ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir.path(), "admin", "pw"));
  std::unique_ptr<ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartServer(dir.path(), port, server));
  {
    TcpClient c(port);
    ASSERT_FALSE(c.LogIn("admin", "pw").empty());
    for (const char* name : {"plant", "spare"}) {
      Reply r = c.Ack(
          1, Cat({Text(name), Text(""), Text((dir / "db").string()), Text("fs"), Text("64mb")}));
      ASSERT_TRUE(r.ok) << r.error;
    }
  }
  StopServer(server);
  // A second account, imported at the next start from a fresh legacy file.
  ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir.path(), "bob", "pw"));
  ASSERT_NO_FATAL_FAILURE(StartServer(dir.path(), port, server));
  {
    TcpClient c(port);
    ASSERT_FALSE(c.LogIn("bob", "pw").empty());
  }
  StopServer(server);

  const fs::path base_doc = dir / "cfg/bases/spare";
  const fs::path account_doc = dir / "cfg/udl" / std::to_string(users::HashLoginOf("bob"));
  ASSERT_TRUE(fs::exists(base_doc) && fs::exists(account_doc));
  fs::resize_file(base_doc, fs::file_size(base_doc) / 2);
  std::string sealed = Slurp(account_doc);
  sealed[sealed.size() / 2] ^= 0x5a;
  std::ofstream(account_doc, std::ios::binary | std::ios::trunc) << sealed;
  const std::string base_bytes = Slurp(base_doc);

  ASSERT_NO_FATAL_FAILURE(StartServer(dir.path(), port, server));
  const std::string out = server->Output();
  EXPECT_NE(out.find("ERROR: "), std::string::npos);
  EXPECT_NE(out.find("cfg/bases/spare: "), std::string::npos) << out;
  EXPECT_NE(out.find("cfg/udl/" + account_doc.filename().string() + ": "), std::string::npos)
      << out;
  {
    TcpClient bob(port);
    EXPECT_TRUE(bob.LogIn("bob", "pw").empty());
    TcpClient c(port);
    ASSERT_FALSE(c.LogIn("admin", "pw").empty());
    EXPECT_EQ(Listed(c),
              (std::vector<std::pair<std::string, int64_t>>{{"plant", 0}, {"spare", 4}}));
    Reply opened = c.Ack(2, Cat({I64(1), Text("plant")}));
    EXPECT_TRUE(opened.ok) << opened.error << server->Output();
    Reply refused = c.Ack(2, Cat({I64(2), Text("spare")}));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.rfind("cfg/bases/spare: ", 0), 0u) << refused.error;
    Reply again = c.Ack(
        1, Cat({Text("spare"), Text(""), Text((dir / "db").string()), Text("fs"), Text("64mb")}));
    EXPECT_EQ(again.error, "#10006 base already exist");
  }
  StopServer(server);
  EXPECT_EQ(Slurp(base_doc), base_bytes);
  EXPECT_EQ(Slurp(account_doc), sealed);
}

}  // namespace
}  // namespace korvald::testing
