// How the real binary ends and whom it shares its main folder with: every stop signal closes the
// open bases in order, a second server started on a main folder in use changes nothing there and
// ends, and the temporary files of backup runs that a kill cut off are removed at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/tcp_client.h"
#include "integration/web_commands.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct StopCase {
  int signo;
  const char* name;  // as the log shows it
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SignalStopTest : public WebCommandTest, public ::testing::WithParamInterface<StopCase> {};

// Regression: SIGHUP (a closed terminal) killed the process without closing anything, so the
// acknowledged rows of the open base's last block were lost and the next open found it broken.
TEST_P(SignalStopTest, ClosesTheOpenBasesAndEndsWithStatus0) {
  ASSERT_NO_FATAL_FAILURE(MakeBase("plant"));
  constexpr int kRows = 50;
  for (int i = 1; i <= kRows; ++i) {
    json r = Cmd("addRow",
                 {{"baseName", "plant"}, {"seriesId", "1"}, {"time", i}, {"value", i}, {"q", 0}});
    ASSERT_EQ(r["code"], 0) << r;
  }
  // The socket stays open, and with it the base; a TCP client waits in its login (from an
  // address of its own, since repeated "connect" lines of one address are summarised).
  TcpClient waiting(tcp_port_, 5, "127.0.0.2");
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE(PollUntil([&] {
    return server_->Output().find("connect 127.0.0.2:" + std::to_string(waiting.LocalPort())) !=
           std::string::npos;
  }));
  server_->Signal(GetParam().signo);
  ASSERT_EQ(server_->Wait(), 0) << server_->Output();
  const std::string out = server_->Output();
  EXPECT_NE(out.find(std::string(" - ") + GetParam().name + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" - normal exit\n"), std::string::npos) << out;
  // A clean stop is no error, neither for the server nor for the connections it ends.
  EXPECT_EQ(out.find("ERROR: "), std::string::npos) << out;
  server_.reset();
  EXPECT_FALSE(fs::exists(dir_ / "db.wl"));
  EXPECT_FALSE(fs::exists(dir_ / "bases" / "plant.lock"));

  socket_.reset();
  ASSERT_NO_FATAL_FAILURE(StartServer(dir_.path(), tcp_port_, server_));
  ASSERT_TRUE(WaitPortAccepts(web_port_));
  ASSERT_NO_FATAL_FAILURE(Connect());
  json b = Cmd("getBoundary", {{"baseName", "plant"}, {"seriesId", "1"}});
  ASSERT_EQ(b["code"], 0) << b;
  EXPECT_EQ(b["p"]["Data"]["Count"], kRows) << b;
  EXPECT_EQ(server_->Output().find("#10012"), std::string::npos) << server_->Output();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStopTest,
                         ::testing::Values(StopCase{SIGHUP, "hangup"},
                                           StopCase{SIGTERM, "terminated"},
                                           StopCase{SIGINT, "interrupt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every file under `dir` but the log and the process output, with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel.starts_with("log") || rel.ends_with(".out")) continue;
    files[rel] = e.is_regular_file() ? ReadText(e.path()) : "<folder>";
  }
  return files;
}

class InstanceTest : public WebCommandTest {};

// Regression: a second server on the same main folder ran, wrote a false unclean stop into the
// first one's work journal and removed its heartbeat file at its own stop.
TEST_F(InstanceTest, SecondServerOnTheMainFolderChangesNothingAndEnds) {
  ASSERT_NO_FATAL_FAILURE(MakeBase("plant"));
  const auto before = Snapshot(dir_.path());
  ASSERT_TRUE(before.count("db.wl"));

  // Its own TCP port, so that nothing but the main folder stops it.
  ServerProcess second(dir_.path(), {"-tp", std::to_string(FreePort())}, "second.out");
  EXPECT_EQ(second.Wait(), 1) << second.Output();
  const std::string said = second.Output();
  EXPECT_NE(said.find("ERROR: "), std::string::npos) << said;
  EXPECT_NE(said.find("process " + std::to_string(server_->pid())), std::string::npos) << said;
  EXPECT_EQ(said.find("korvald start"), std::string::npos) << said;

  // The first one's stored files are as they were, and it goes on serving.
  auto after = Snapshot(dir_.path());
  // The heartbeat may have ticked meanwhile: only its presence counts.
  EXPECT_TRUE(after.count("db.wl"));
  auto strip = [](std::map<std::string, std::string> m) {
    m.erase("db.wl");
    return m;
  };
  EXPECT_EQ(strip(after), strip(before));
  EXPECT_EQ(Cmd("ping", json::object())["code"], 0);
}

// A server killed while it writes a file through a temporary one leaves that one behind.
class LeftFilesTest : public WebCommandTest {
 protected:
  int64_t AddBackupTask(const std::string& folder, const std::string& name) {
    json r = Cmd(
        "addTask",
        {{"taskName", name},
         {"typ", 0},
         {"parameters",
          {{"baseName", "plant"}, {"backupPath", folder}, {"backupName", name}, {"series", "*"}}}});
    EXPECT_EQ(r["code"], 0) << r;
    return r["p"]["TaskInst"].value("id", int64_t{-1});
  }
};

TEST_F(LeftFilesTest, StartRemovesThePartFilesOfStoredBackupTasksOnly) {
  ASSERT_NO_FATAL_FAILURE(MakeBase("plant"));
  const fs::path bk = dir_ / "bk";
  const int64_t plain = AddBackupTask(bk.string(), "plant.bk");
  const int64_t dated = AddBackupTask(bk.string(), "%base_%y_%m_%d_%t.bk");
  const int64_t foldered = AddBackupTask((bk / "%y" / "%m").string(), "day%d.bk");
  ASSERT_GE(plain, 0);
  ASSERT_GE(dated, 0);
  ASSERT_GE(foldered, 0);
  const auto part = [](const std::string& name, int64_t id) {
    return "." + name + "." + std::to_string(id) + ".part";
  };
  const std::vector<fs::path> left = {
      bk / part("plant.bk", plain),
      bk / part("plant_2023_March_5_09:05.bk", dated),
      bk / "2024" / "December" / part("day31.bk", foldered),
  };
  const std::vector<fs::path> kept = {
      bk / "plant.bk",                                  // a finished backup
      bk / part("plant.bk", foldered + 1),              // no such task
      bk / part("plant.bk", dated),                     // another task's name
      bk / part("other_2023_March_5_09:05.bk", dated),  // another base
      bk / "2024" / "Smarch" / part("day31.bk", foldered),
      bk / part("day31.bk", foldered),  // not in the task's folder
      dir_ / part("plant.bk", plain),   // not in the task's folder
  };

  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    for (const auto& p : left) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "part";
    }
    for (const auto& p : kept) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "kept";
    }
  }));
  const std::string out = server_->Output();
  for (const auto& p : left) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_NE(out.find(p.string()), std::string::npos) << p << "\n" << out;
  }
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// The same for a catalogue write that a kill cut off before its rename.
TEST_F(LeftFilesTest, StartRemovesTheCataloguesLeftTemporaryFiles) {
  ASSERT_NO_FATAL_FAILURE(MakeBase("plant"));
  const fs::path left = dir_ / "cfg" / ".tmp" / "4242-0.tmp";
  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    fs::create_directories(left.parent_path());
    std::ofstream(left) << R"({"name": "pla)";
  }));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_NE(server_->Output().find("4242-0.tmp"), std::string::npos) << server_->Output();
  EXPECT_EQ(Cmd("getBase", {{"baseName", "plant"}})["code"], 0);
}

}  // namespace
}  // namespace korvald::testing
