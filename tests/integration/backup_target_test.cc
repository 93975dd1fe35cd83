// Where backup and restore tasks of the real binary may write and read: a task aimed at the
// configuration, a base's data file (its first chunk), a catalogue document, a file outside its
// folder (a task of the legacy task file), a symlink or a file that is no backup fails with state 3
// and leaves the file byte for byte as it was; a backup into its own folder succeeds, also over its
// own earlier file, and restores from there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "integration/log_lines.h"
#include "integration/web_commands.h"
#include "integration/web_fixture.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BackupTargetTest : public WebTest {
 protected:
  // The legacy task file holds one backup task (id 0) whose file name leaves its folder.
  void BeforeStart() override {
    fs::create_directories(dir_ / "out");
    std::ofstream(dir_ / "out" / "victim.txt") << "victim";
    WriteLegacyBackupTask(dir_.path(), "escape", "bk", dir_ / "out" / "bk", "../victim.txt");
  }

  json Cmd(const std::string& cmd, json p) {
    return socket_->Command({{"cmd", cmd}, {"id", "1"}, {"p", std::move(p)}});
  }
  // A new task; its id.
  int64_t AddTask(int typ, const std::string& folder, const std::string& name) {
    auto r = Cmd(
        "addTask",
        {{"taskName", name},
         {"typ", typ},
         {"parameters",
          {{"baseName", "bk"}, {"backupPath", folder}, {"backupName", name}, {"series", "*"}}}});
    EXPECT_EQ(r["code"], 0) << r;
    return r["p"]["TaskInst"].value("id", int64_t{-1});
  }
  // Starts the task and waits for its final state (3 or 4); -1 when none comes.
  int64_t Run(int64_t id) {
    (void)Cmd("stateTask", {{"id", id}, {"state", 1}});
    int64_t state = -1;
    const bool ended = PollUntil([&] {
      state = Cmd("getTask", {{"id", id}})["p"]["TaskInst"].value("state", int64_t{-1});
      return state == 3 || state == 4;
    });
    return ended ? state : -1;
  }

  std::unique_ptr<Socket> socket_;
};

TEST_F(BackupTargetTest, TasksReachOnlyBackupFilesInTheirOwnFolders) {
  socket_ = Open(Login());
  ASSERT_TRUE(socket_);
  auto base = Cmd("addBase",
                  {{"baseName", "bk"}, {"db_size", "64mb"}, {"path", (dir_ / "bases").string()}});
  ASSERT_EQ(base["code"], 0) << base;
  ASSERT_EQ(Cmd("addSeries", {{"baseName", "bk"}, {"SeriesInst", {{"id", "1"}}}})["code"], 0);
  const fs::path out = dir_ / "out";
  fs::create_symlink(dir_ / "config.db.json", out / "link.bk");
  std::ofstream(out / "notes.txt") << "not a backup";

  struct Case {
    int typ;
    fs::path folder;  // as the task names it
    std::string name;
    fs::path file;  // the file that must stay as it is
  } cases[] = {
      {0, "./", "config.db.json", dir_ / "config.db.json"},
      {0, dir_.path(), "config.db.json", dir_ / "config.db.json"},
      {0, dir_ / "bases", "bk.p0", dir_ / "bases" / "bk.p0"},
      {0, dir_ / "cfg" / "tasks", "0", dir_ / "cfg" / "tasks" / "0"},
      {0, out, "link.bk", dir_ / "config.db.json"},
      {0, out, "notes.txt", out / "notes.txt"},
      {1, dir_ / "bases", "bk.p0", dir_ / "bases" / "bk.p0"},
      {1, dir_ / "cfg" / "tasks", "0", dir_ / "cfg" / "tasks" / "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string() + " " + c.name);
    const int64_t id = AddTask(c.typ, c.folder.string(), c.name);
    ASSERT_TRUE(fs::exists(c.file));
    const std::string before = ReadText(c.file);
    EXPECT_EQ(Run(id), 3);
    EXPECT_EQ(ReadText(c.file), before);
  }
  // The legacy task whose name leaves its folder.
  EXPECT_EQ(Run(0), 3);
  EXPECT_EQ(ReadText(out / "victim.txt"), "victim");

  // Its own folder: written, written again over its own file, and read back.
  const int64_t good = AddTask(0, (out / "bk").string(), "good.bk");
  EXPECT_EQ(Run(good), 4);
  EXPECT_EQ(Run(good), 4);
  EXPECT_EQ(ReadText(out / "bk" / "good.bk").substr(0, 8), std::string("\0\0\0\0\0\0\0\1", 8));
  EXPECT_EQ(Run(AddTask(1, (out / "bk").string(), "good.bk")), 4);
}

// Regression: a run, failed or not, left nothing in the log (a failed nightly backup showed only
// as a websocket event).
TEST_F(BackupTargetTest, EveryRunLogsItsStartAndOutcome) {
  socket_ = Open(Login());
  ASSERT_TRUE(socket_);
  ASSERT_EQ(
      Cmd("addBase",
          {{"baseName", "bk"}, {"db_size", "64mb"}, {"path", (dir_ / "bases").string()}})["code"],
      0);
  ASSERT_EQ(
      Cmd("addSeries", {{"baseName", "bk"}, {"SeriesInst", {{"id", "1"}, {"type", 10}}}})["code"],
      0);
  for (int64_t t = 1; t <= 3; ++t) {
    auto r = Cmd("addRow", {{"baseName", "bk"},
                            {"seriesId", "1"},
                            {"time", 1700000000000 + t},
                            {"value", 0.5 * t},
                            {"q", 192}});
    ASSERT_EQ(r["code"], 0) << r;
  }
  const fs::path out = dir_ / "out";
  std::ofstream(out / "plain") << "a file where the task wants its folder";
  const auto logged = [&](const std::string& text) {
    EXPECT_TRUE(PollUntil([&] { return CountOf(server_->Output(), text) > 0; }))
        << text << "\n"
        << server_->Output();
    return LevelsOf(server_->Output(), text);
  };

  const int64_t good = AddTask(0, (out / "bk").string(), "good.bk");
  ASSERT_EQ(Run(good), 4);
  const std::string head = "backup task " + std::to_string(good) + " of base \"bk\" ";
  const std::string file = (out / "bk" / "good.bk").string();
  EXPECT_EQ(logged(head + "started: 1 series to " + file), Levels{"INFO"});
  EXPECT_EQ(logged(head + "ended: 3 rows, " + std::to_string(fs::file_size(file)) +
                   " bytes, file " + file),
            Levels{"INFO"});

  const int64_t bad = AddTask(0, (out / "plain" / "x").string(), "bad.bk");
  ASSERT_EQ(Run(bad), 3);
  EXPECT_EQ(logged("backup task " + std::to_string(bad) + " of base \"bk\" failed after 0 rows: " +
                   "mkdir " + (out / "plain" / "x").string() + ": Not a directory"),
            Levels{"ERROR"});

  const int64_t back = AddTask(1, (out / "bk").string(), "good.bk");
  ASSERT_EQ(Run(back), 4);
  EXPECT_EQ(logged("restore task " + std::to_string(back) + " of base \"bk\" ended: 3 rows"),
            Levels{"INFO"});
}

}  // namespace
}  // namespace korvald::testing
