// The real binary with a base on a small file system (a tmpfs of 16 MiB that the test mounts: it
// needs root, and skips itself where it cannot mount) that fills up and is freed again, and with
// the files of a base owned by root while the server runs as another user (root only as well):
// each trouble is logged as what it is, with its file, and the base comes back by itself once the
// cause is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "integration/base_rows.h"
#include "integration/log_lines.h"
#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "testing/poll.h"
#include "testing/test_dir.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBaseId = 1;
constexpr int64_t kRowsPerBlock = 200;  // the base default

class BaseTroubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir_.path(), "admin", "pw"));
    WriteTcpConfig(dir_.path(), port_, R"("baseAutoRepair": true, )");
  }
  void TearDown() override {
    StopServer(server_);
    if (mounted_) ::umount2(small_.c_str(), MNT_DETACH);
  }

  void Start(std::optional<ServerProcess::UserT> as = std::nullopt) {
    server_ =
        std::make_unique<ServerProcess>(dir_.path(), std::vector<std::string>{}, "korvald.out", as);
    ASSERT_TRUE(server_->WaitFor("korvald start")) << server_->Output();
    ASSERT_TRUE(WaitPortAccepts(port_));
  }
  void LogIn(TcpClient& c) {
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c.LogIn("admin", "pw").empty());
  }
  // Waits until a line holding `text` is out; its levels.
  Levels Logged(const std::string& text) {
    EXPECT_TRUE(server_->WaitFor(text, std::chrono::seconds(30))) << text;
    return LevelsOf(server_->Output(), text);
  }
  // Mounts the small file system at small_; false where the test may not mount.
  bool MountSmall() {
    fs::create_directories(small_);
    mounted_ = ::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=16m") == 0;
    return mounted_;
  }
  // Fills the small file system to its last byte.
  void Fill() {
    const int fd = ::open((small_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(1 << 16, 'x');
    for (size_t n = chunk.size(); n > 0; n /= 2) {
      while (::write(fd, chunk.data(), n) > 0) {
      }
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  TestDir dir_{"base_trouble"};
  fs::path small_ = dir_ / "small";
  bool mounted_ = false;
  int port_ = FreePort();
  std::unique_ptr<ServerProcess> server_;
};

// Regression: a full disk was seen in the log only as errors of a close, nothing warned before,
// a refused write and a refused create left no line, the close was answered ok, and the base,
// whose automatic repair failed for want of space as well, stayed "corrupted" after the space was
// freed until a repair was asked for by hand.
TEST_F(BaseTroubleTest, FullDiskIsToldAndTheBaseComesBackWhenSpaceIs) {
  if (!MountSmall()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string folder = (small_ / "db").string();
  ASSERT_NO_FATAL_FAILURE(Start());
  TcpClient c(port_);
  LogIn(c);
  ASSERT_TRUE(CreateBase(c, "plant", folder, "fs", "8mb").ok);
  EXPECT_EQ(CreateBase(c, "big", folder, "fs", "64mb").error, "#10003 no free disk space");
  EXPECT_EQ(Logged("base \"big\" not created: "), Levels{"WARNING"});
  ASSERT_TRUE(CreateLintSeries(c, "plant", 1).ok);
  ASSERT_TRUE(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);
  Rows kept;  // on disk before the disk fills: the base's close wrote them
  for (int64_t k = 1; k <= 3 * kRowsPerBlock + 1; ++k) kept[k * 10] = k;
  ASSERT_TRUE(AddRows(c, kBaseId, 1, kept).ok);
  ASSERT_TRUE(c.Ack(7, I64(kBaseId)).ok);
  ASSERT_TRUE(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);

  ASSERT_NO_FATAL_FAILURE(Fill());
  EXPECT_EQ(Logged("free space low on the file system of " + folder), Levels{"WARNING"});
  // Rows go into the last block in memory until a full one must reach the file.
  Reply refused;
  for (int64_t k = 1; k <= 10 && refused.error.empty(); ++k) {
    Rows more;
    for (int64_t i = 0; i < kRowsPerBlock / 2; ++i) more[100000 * k + i] = i;
    refused = AddRows(c, kBaseId, 1, more);
  }
  EXPECT_NE(refused.error.find("no space left on device"), std::string::npos) << refused.error;
  EXPECT_EQ(Logged("write to base " + folder + "/plant refused: "), Levels{"ERROR"});
  // The close cannot write back what it holds: it says so, and the base is broken.
  Reply closed = c.Ack(7, I64(kBaseId));
  EXPECT_NE(closed.error.find("no space left on device"), std::string::npos) << closed.error;
  EXPECT_EQ(Logged("repair base \"plant\" end with error: "), Levels{"ERROR"});
  EXPECT_EQ(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).error, "#10012 base corrupted");

  // Space again: said once, and the automatic repair takes the base up again by itself.
  fs::remove(small_ / "filler");
  EXPECT_EQ(Logged("free space on the file system of " + folder + " is back"), Levels{"INFO"});
  Reply opened = OpenRepaired(c, kBaseId, "plant", std::chrono::seconds(40));
  ASSERT_TRUE(opened.ok) << opened.error;
  Rows got = ReadRows(c, kBaseId, 1);
  for (const auto& [t, v] : kept) EXPECT_EQ(got.count(t) ? got[t] : -1, v) << t;
  EXPECT_EQ(CountOf(server_->Output(), "free space low on the file system of"), 1u);
}

// Regression: a base whose files a run as root had left root-owned opened as "permission denied:
// #10015 base index corrupted", was marked broken, its repair failed, and after the files were
// given to the server's user it stayed "corrupted".
TEST_F(BaseTroubleTest, FilesOfAnotherOwnerAreRefusedAsSuchUntilTheyAreGiven) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const std::string folder = (dir_ / "db").string();
  Rows rows;
  for (int64_t k = 1; k <= kRowsPerBlock + 5; ++k) rows[k] = k * 3;
  {  // a run as root makes the base
    ASSERT_NO_FATAL_FAILURE(Start());
    TcpClient c(port_);
    LogIn(c);
    ASSERT_TRUE(CreateBase(c, "plant", folder).ok);
    ASSERT_TRUE(CreateLintSeries(c, "plant", 1).ok);
    ASSERT_TRUE(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);
    ASSERT_TRUE(AddRows(c, kBaseId, 1, rows).ok);
    ASSERT_TRUE(c.Ack(7, I64(kBaseId)).ok);
    StopServer(server_);
  }
  // Everything but the base's folder goes to the user the service runs as.
  auto own = [&](const fs::path& p, uid_t uid, gid_t gid) {
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
    if (!fs::is_directory(p)) return;
    for (const auto& e : fs::recursive_directory_iterator(p)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
    }
  };
  own(dir_.path(), nobody->pw_uid, nobody->pw_gid);
  own(folder, 0, 0);
  ASSERT_NO_FATAL_FAILURE(Start(ServerProcess::UserT{nobody->pw_uid, nobody->pw_gid}));
  TcpClient c(port_);
  LogIn(c);
  Reply refused = c.Ack(2, Cat({I64(kBaseId), Text("plant")}));
  EXPECT_NE(refused.error.find(folder + "/plant."), std::string::npos) << refused.error;
  EXPECT_NE(refused.error.find(": permission denied"), std::string::npos) << refused.error;
  EXPECT_EQ(refused.error.find("corrupt"), std::string::npos) << refused.error;
  EXPECT_EQ(LevelsOf(server_->Output(), "open base " + folder + "/plant: "), Levels{"ERROR"});
  EXPECT_EQ(server_->Output().find("corrupt"), std::string::npos) << server_->Output();

  own(folder, nobody->pw_uid, nobody->pw_gid);
  ASSERT_TRUE(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);
  EXPECT_EQ(ReadRows(c, kBaseId, 1), rows);
}

}  // namespace
}  // namespace korvald::testing
