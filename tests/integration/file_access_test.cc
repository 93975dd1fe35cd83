// Files the real binary reads and writes on a client's or a local user's behalf: db_path keeps
// out of the system's and the server's own folders (over TCP and over the web), the static web
// client serves only regular files inside client/, the log folder is not world-writable and a
// symlink planted as the day's log file is not followed, and the replication settings' password
// never reaches the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "integration/tcp_client.h"
#include "integration/web_fixture.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts the real binary for each test and checks which paths it reads or writes on a client's
// behalf. Each fixture subclass prepares files in BeforeStart, before the server launches, and the
// test body then probes the running server over TCP, over HTTP or through its output and log. The
// two TCP codes are the property read and write requests used by the db_path test. The log tests
// set a umask before start and restore it in TearDown, and the replication test runs once per
// settings document.
enum TcpCode : uint8_t { kPropsGetInfo = 19, kPropsSet = 20 };

using DbPathTest = WebTest;

TEST_F(DbPathTest, StaysOutOfReservedAndServerFolders) {
  TcpClient c(tcp_port_);
  ASSERT_FALSE(c.LogIn("admin", password_).empty());
  auto a = Open(Login());
  ASSERT_TRUE(a);
  // Sends the same db_path change through the web updateProps command, so each path is tried over
  // both TCP and the web.
  auto props = [&a](const std::string& path) {
    return a->Command(
        {{"cmd", "updateProps"}, {"id", "1"}, {"p", {{"PropsInst", {{"db_path", path}}}}}});
  };
  const std::string main = dir_.str();
  // The list holds system folders, the server's own cfg, log and client folders under main, and a
  // relative "cfg/x" path.
  for (const std::string& path : std::vector<std::string>{
           "/etc", "/var/lib/x", main + "/cfg", main + "/log/x", main + "/client", "cfg/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(c.Ack(kPropsSet, Cat({Text("db_path"), Text(path)})).error,
              "incorrect data base path");
    auto r = props(path);
    EXPECT_EQ(r["code"], 11042) << r;
    EXPECT_EQ(r["desc"], "#11042 invalid value db path properties");
  }
  // After every rejected attempt the stored db_path is still empty, so neither channel stored a
  // refused value.
  Reply now = c.Data(kPropsGetInfo, Text("db_path"));
  ASSERT_TRUE(now.ok);
  FieldReader f(now.payload);
  EXPECT_EQ(f.Text(), "");

  // A new folder under main is accepted on both channels; the web update comes last, so the read
  // returns main + "/data2".
  EXPECT_TRUE(c.Ack(kPropsSet, Cat({Text("db_path"), Text(main + "/data")})).ok);
  EXPECT_EQ(props(main + "/data2")["code"], 0);
  now = c.Data(kPropsGetInfo, Text("db_path"));
  FieldReader g(now.payload);
  EXPECT_EQ(g.Text(), main + "/data2");
}

class StaticFilesTest : public WebTest {
 protected:
  // The symlinks are made before start: passwd points at a file outside client/, sub at a folder
  // outside it, and alias.js at a regular file inside it, which is still served.
  void BeforeStart() override {
    const fs::path client = dir_ / "client";
    fs::create_directories(client);
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(client / "index.html") << "INDEX";
    std::ofstream(client / "app.js") << "APP";
    std::ofstream(dir_ / "secret.txt") << "SECRET";
    std::ofstream(dir_ / "elsewhere" / "hidden.txt") << "HIDDEN";
    fs::create_symlink(dir_ / "secret.txt", client / "passwd");
    fs::create_symlink(dir_ / "elsewhere", client / "sub");
    fs::create_symlink(client / "app.js", client / "alias.js");
  }
};

TEST_F(StaticFilesTest, OnlyRegularFilesInsideTheClientFolder) {
  EXPECT_EQ(Get("/app.js").body(), "APP");
  EXPECT_EQ(Get("/alias.js").body(), "APP");
  EXPECT_EQ(Get("/").body(), "INDEX");
  // Each refused target answers with the index page rather than the linked content, and the second
  // check makes sure no text from the outside folder shows up.
  for (const char* target : {"/passwd", "/sub", "/sub/hidden.txt"}) {
    auto res = Get(target);
    EXPECT_EQ(res.body(), "INDEX") << target;
    EXPECT_EQ(res.body().find("hidden"), std::string::npos) << target;
  }
}

class LogFolderTest : public WebTest {
 protected:
  void BeforeStart() override {
    // With umask 022 the log folder is expected to be 0755; the previous mask is restored only
    // after WebTest::TearDown has run.
    saved_umask_ = ::umask(022);
    if (plant_) {
      fs::create_directories(dir_ / "log");
      std::ofstream(dir_ / "victim.txt") << "victim";
      // The link carries the day log's name and points at victim.txt.
      fs::create_symlink(dir_ / "victim.txt", dir_ / "log" / DayLogName());
    }
  }
  void TearDown() override {
    WebTest::TearDown();
    ::umask(saved_umask_);
  }
  bool plant_ = false;
  mode_t saved_umask_ = 0;
};

TEST_F(LogFolderTest, CreatedWithTheUmaskApplied) {
  // owner rwx plus read and exec for group and others is 0777 with 022 masked off.
  EXPECT_EQ(fs::status(dir_ / "log").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_NE(ReadText(dir_ / "log" / DayLogName()).find("korvald start"), std::string::npos);
}

class PlantedLogTest : public LogFolderTest {
 protected:
  PlantedLogTest() { plant_ = true; }
};

TEST_F(PlantedLogTest, ASymlinkAsTheDayFileIsNotFollowed) {
  EXPECT_NE(server_->Output().find("korvald start"), std::string::npos);
  // The start line still reaches the output, yet victim.txt keeps its text and the planted link is
  // not replaced.
  EXPECT_EQ(ReadText(dir_ / "victim.txt"), "victim");
  EXPECT_TRUE(fs::is_symlink(dir_ / "log" / DayLogName()));
}

// A replication settings document with a value of the wrong type, and that value (the password
// or a part of the document that must not be quoted either).
struct SettingsCase {
  std::string document;
  // Must appear in neither the server output nor the day's log file.
  std::string secret;
};
// Lets gtest show each case by its document when a test fails.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.document; }

class ReplicationSecretTest : public WebTest, public ::testing::WithParamInterface<SettingsCase> {
 protected:
  void BeforeStart() override {
    fs::create_directories(dir_ / "cfg" / "replications");
    std::ofstream(dir_ / "cfg" / "replications" / "r1") << GetParam().document;
  }
};

TEST_P(ReplicationSecretTest, SettingsNeverReachTheLog) {
  // Reads the output only after the http start line has appeared.
  ASSERT_TRUE(server_->WaitFor("http server start"));
  const std::string out = server_->Output();
  EXPECT_NE(out.find("replication settings"), std::string::npos) << out;
  EXPECT_EQ(out.find(GetParam().secret), std::string::npos) << out;
  EXPECT_EQ(ReadText(dir_ / "log" / DayLogName()).find(GetParam().secret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReplicationSecretTest,
    ::testing::Values(
        SettingsCase{R"({"id": "r1", "ServerIp": "10.0.0.1", "Pass": ["hunter2"]})", "hunter2"},
        SettingsCase{R"({"id": "r1", "Login": "rep", "Pass": 20242024})", "20242024"},
        SettingsCase{R"({"id": "r1", "Bases": ["hunter2"]})", "hunter2"},
        SettingsCase{R"({"id": "r1", "Pass": "hunter2", "Bases": [{"Id": "hunter3"}]})",
                     "hunter"}));

}  // namespace
}  // namespace korvald::testing
