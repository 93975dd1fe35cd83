// Base commands against the real binary over a real socket: a base created, opened, described,
// listed, refused a move while open, closed, renamed and moved, found again after a restart and
// removed, with its files checked on disk at every step.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "testing/test_dir.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;

enum Code : uint8_t {
  kBaseCreate = 1,
  kBaseOpen = 2,
  kBaseGetInfo = 3,
  kBaseGetList = 4,
  kBaseRemove = 5,
  kBaseUpdate = 6,
  kBaseClose = 7,
};

// The description of a base of fs type "fs", size "64mb" and no other property.
Bytes Description(const std::string& name, const std::string& path, const std::string& comment,
                  int64_t status) {
  return Cat({Text(name),
              Text(path),
              Text(comment),
              I64(status),
              {0},
              Text(""),
              Text("64mb"),
              Text("fs"),
              {0},
              {0},
              Text(""),
              Text("")});
}

class TcpBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTcpConfig(dir_.path(), port_);
    ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir_.path(), "admin", "pw"));
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() { StartServer(dir_.path(), port_, server_); }
  void Stop() { StopServer(server_); }
  std::set<std::string> Files(const fs::path& p) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(p)) out.insert(e.path().filename().string());
    return out;
  }
  static Bytes List(TcpClient& c) {
    c.Send({kBaseGetList});
    return c.RecvPacket();
  }
  static Bytes DataPacket(const Bytes& payload) {
    return Cat({{0x00}, U32(static_cast<uint32_t>(payload.size())), payload});
  }

  TestDir dir_{"tcp_base"};
  int port_ = FreePort();
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(TcpBaseTest, LifeOfABase) {
  const std::string data = (dir_ / "data").string();
  const std::string moved = (dir_ / "moved").string();
  {
    TcpClient c(port_);
    ASSERT_FALSE(c.LogIn("admin", "pw").empty());
    EXPECT_EQ(List(c), DataPacket(I64(0)));
    Reply r = c.Ack(kBaseCreate,
                    Cat({Text("plant"), Text("line 1"), Text(data), Text("fs"), Text("64mb")}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Files(data), (std::set<std::string>{"plant.db"}));
    EXPECT_EQ(fs::file_size(dir_ / "data/plant.db"), 200u * 20 + 50);
    EXPECT_EQ(
        c.Ack(kBaseCreate, Cat({Text("plant"), Text(""), Text(data), Text("fs"), Text("64mb")}))
            .error,
        "#10006 base already exist");

    // Open: the open marker appears and the description shows the base connected.
    ASSERT_TRUE(c.Ack(kBaseOpen, Cat({I64(1), Text("plant")})).ok);
    ASSERT_TRUE(c.Ack(kBaseOpen, Cat({I64(2), Text("plant")})).ok);
    EXPECT_TRUE(fs::exists(dir_ / "data/plant.lock"));
    Reply info = c.Data(kBaseGetInfo, Text("plant"));
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.payload, Description("plant", data, "line 1", 1));
    EXPECT_EQ(List(c), DataPacket(Cat({I64(1), Description("plant", data, "line 1", 1)})));
    EXPECT_EQ(c.Ack(kBaseUpdate, Cat({Text("plant"), Text("mill"), Text("line 1")})).error,
              "#10005 base cannot be moved");
    EXPECT_EQ(c.Ack(kBaseRemove, Text("plant")).error, "#10002 base in used");

    // One close leaves the base open for the other id; the second closes it.
    ASSERT_TRUE(c.Ack(kBaseClose, I64(1)).ok);
    EXPECT_TRUE(fs::exists(dir_ / "data/plant.lock"));
    ASSERT_TRUE(c.Ack(kBaseClose, I64(2)).ok);
    EXPECT_FALSE(fs::exists(dir_ / "data/plant.lock"));
    const std::set<std::string> files = Files(data);
    EXPECT_TRUE(files.count("plant.db") && files.count("plant.bmi") && files.count("plant.srd"));

    // Rename and move in one update: every file goes along under the new name.
    r = c.Ack(kBaseUpdate,
              Cat({Text("plant"), Text("mill"), Text("line 2"), Text(moved + "/"), Text("64mb")}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(Files(data).empty());
    std::set<std::string> expect;
    for (const auto& f : files) expect.insert("mill" + f.substr(f.find('.')));
    EXPECT_EQ(Files(moved), expect);
    EXPECT_EQ(c.Data(kBaseGetInfo, Text("plant")).error, "base not found");
  }

  // The store holds the moved base across a restart.
  Stop();
  Start();
  TcpClient c(port_);
  ASSERT_FALSE(c.LogIn("admin", "pw").empty());
  Reply info = c.Data(kBaseGetInfo, Text("mill"));
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.payload, Description("mill", moved, "line 2", 0));
  ASSERT_TRUE(c.Ack(kBaseOpen, Cat({I64(7), Text("mill")})).ok);
  ASSERT_TRUE(c.Ack(kBaseClose, I64(7)).ok);

  Reply r = c.Ack(kBaseRemove, Text("mill"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(Files(moved).empty());
  EXPECT_FALSE(fs::exists(dir_ / "cfg/bases/mill"));
  EXPECT_EQ(List(c), DataPacket(I64(0)));
  EXPECT_EQ(c.Ack(kBaseRemove, Text("mill")).error, "#10010 incorrect base name");
}

}  // namespace
}  // namespace korvald::testing
