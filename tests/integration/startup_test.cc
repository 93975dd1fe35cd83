// Start-up and shutdown of the real binary in a fresh main folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "integration/server_process.h"
#include "testing/test_dir.h"

namespace korvald::testing {
namespace {

std::string ConfigJson(int tcp_port, int web_port, const std::string& timeout = "1m") {
  return R"({
   "port": )" +
         std::to_string(tcp_port) +
         R"(,
   "address": "127.0.0.1",
   "tryConnect": 3,
   "db_path": "",
   "cpu": 2,
   "read_cache_size": 100,
   "baseAutoRepair": false,
   "web_client_api": {"enable": true, "port": )" +
         std::to_string(web_port) + R"(, "address": "127.0.0.1", "timeout": ")" + timeout +
         R"("},
   "looping": {"type": 1, "lt": ""},
   "hot_start": false
})";
}

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

class StartupTest : public ::testing::Test {
 protected:
  TestDir dir_{"startup"};
  int tcp_port_ = FreePort();
  void SetUp() override { WriteFile(dir_ / "config.db.json", ConfigJson(tcp_port_, FreePort())); }
};

TEST_F(StartupTest, ServesUntilInterruptThenExitsCleanly) {
  ServerProcess p(dir_.path(), {});
  ASSERT_TRUE(p.WaitFor("korvald start Версия:1.2.3")) << p.Output();
  EXPECT_TRUE(WaitPortAccepts(tcp_port_));
  // The heartbeat file is there while the server runs, and gone after a clean stop.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "db.wl"), 8u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cfg" / "wchecker"));
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.wl"));
  std::string out = p.Output();
  EXPECT_EQ(out.rfind("ОРВЕК Сервер архивирования. Версия:1.2.3\n", 0), 0u) << out;
  auto start = out.find("korvald start");
  auto intr = out.find("INFO: ", out.find("interrupt"));
  EXPECT_NE(out.find(" - interrupt\n"), std::string::npos) << out;
  EXPECT_LT(start, intr);
  EXPECT_NE(out.find(" - normal exit\n"), std::string::npos) << out;

  // The same lines reach the day's file, named by the UTC date.
  std::time_t now = std::time(nullptr);
  struct tm ut {};
  gmtime_r(&now, &ut);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d.log", &ut);
  std::ifstream log(dir_ / "log" / name);
  std::stringstream ss;
  ss << log.rdbuf();
  EXPECT_NE(ss.str().find("korvald start"), std::string::npos);
  EXPECT_NE(ss.str().find("normal exit"), std::string::npos);
}

// A stop asked for as soon as the start line shows, while start-up still goes on, waits for the
// signal handler and ends in order.
TEST_F(StartupTest, TerminateRightAfterTheStartLineStopsInOrder) {
  for (int round = 0; round < 3; ++round) {
    ServerProcess p(dir_.path(), {});
    ASSERT_TRUE(p.WaitFor("korvald start")) << p.Output();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << "round " << round << "\n" << p.Output();
    EXPECT_NE(p.Output().find(" - terminated\n"), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find(" - normal exit\n"), std::string::npos) << p.Output();
  }
}

TEST_F(StartupTest, OptionsOverrideTheFile) {
  int other = FreePort();
  ServerProcess p(dir_.path(), {"-tp", std::to_string(other), "-cpu=3", "-debug", "1"});
  ASSERT_TRUE(p.WaitFor("korvald start")) << p.Output();
  ASSERT_TRUE(p.WaitFor("threads: 3")) << p.Output();
  EXPECT_TRUE(WaitPortAccepts(other));
  EXPECT_FALSE(PortAccepts(tcp_port_));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// The failed start is a clean stop: it leaves no heartbeat file, so that the next start of that
// folder does not report an unclean one.
TEST_F(StartupTest, BusyTcpPortEndsWithStatus3) {
  ServerProcess first(dir_.path(), {});
  ASSERT_TRUE(WaitPortAccepts(tcp_port_)) << first.Output();
  TestDir second_dir("startup2");
  WriteFile(second_dir / "config.db.json", ConfigJson(tcp_port_, FreePort()));
  std::string out;
  EXPECT_EQ(RunToEnd(second_dir.path(), {}, &out), 3) << out;
  EXPECT_FALSE(std::filesystem::exists(second_dir / "db.wl"));
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0) << first.Output();

  ServerProcess again(second_dir.path(), {});
  ASSERT_TRUE(WaitPortAccepts(tcp_port_)) << again.Output();
  again.Signal(SIGINT);
  ASSERT_EQ(again.Wait(), 0) << again.Output();
  EXPECT_EQ(again.Output().find("did not stop cleanly"), std::string::npos) << again.Output();
}

// The web API's port is taken: its listen error is logged and the server goes on serving TCP.
TEST_F(StartupTest, BusyWebPortIsLoggedAndTheServerRunsOn) {
  const int web_port = FreePort();
  int taker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(web_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taker, 1), 0);
  WriteFile(dir_ / "config.db.json", ConfigJson(tcp_port_, web_port));

  ServerProcess p(dir_.path(), {});
  const std::string error = " - listen tcp 127.0.0.1:" + std::to_string(web_port) + ": ";
  ASSERT_TRUE(p.WaitFor(error)) << p.Output();
  const std::string out = p.Output();
  const size_t at = out.find(error);
  const size_t line = out.rfind('\n', at);
  EXPECT_EQ(out.compare(line == std::string::npos ? 0 : line + 1, 7, "ERROR: "), 0) << out;
  EXPECT_TRUE(WaitPortAccepts(tcp_port_)) << p.Output();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  ::close(taker);
}

struct EndCase {
  const char* name;
  std::vector<std::string> args;
  const char* config;  // nullptr: the fixture's valid file
  int status;
  const char* output;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class StartupEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(StartupEndTest, EndsWithStatus) {
  const EndCase& c = GetParam();
  TestDir dir("startup-end");
  WriteFile(dir / "config.db.json",
            c.config ? std::string(c.config) : ConfigJson(FreePort(), FreePort()));
  std::string out;
  EXPECT_EQ(RunToEnd(dir.path(), c.args, &out), c.status) << out;
  EXPECT_NE(out.find(c.output), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupEndTest,
    ::testing::Values(
        EndCase{"help", {"-h"}, nullptr, 0, "tcp port"},
        EndCase{"long_help", {"--help"}, nullptr, 0, "configuration file"},
        EndCase{"unknown_option", {"-nope", "1"}, nullptr, 2, "-nope"},
        EndCase{"malformed_value", {"-cpu", "many"}, nullptr, 2, "-cpu"},
        EndCase{"reserved_config_folder", {"-cfg", "/tmp/config.db.json"}, nullptr, 1, "ERROR: "},
        EndCase{"missing_config", {"-cfg", "absent.json"}, nullptr, 1, "ERROR: "},
        EndCase{"invalid_json", {}, "{\"port\": ", 1, "ERROR: "},
        EndCase{"bad_timeout", {}, R"({"web_client_api": {"timeout": "soon"}})", 1, "ERROR: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A value a property command refuses used to be taken from the file as it was: a time-out of no
// length (every read ended at once), a negative cache size, a billion threads, bases made in
// log/, retention by a negative age. The start stops with status 1 and one line that names the
// key, the value and what is allowed.
TEST(StartupValuesTest, AValueThePropertyCommandsRefuseStopsTheStart) {
  struct Case {
    nlohmann::json patch;
    std::string line;  // the start of the line that names the setting
  } cases[] = {
      {{{"web_client_api", {{"timeout", "-1s"}}}}, R"(web_client_api.timeout "-1s")"},
      {{{"web_client_api", {{"timeout", "0s"}}}}, R"(web_client_api.timeout "0s")"},
      {{{"web_client_api", {{"address", "nowhere"}}}}, R"(web_client_api.address "nowhere")"},
      {{{"read_cache_size", -5}}, "read_cache_size -5"},
      {{{"cpu", 1000000000}}, "cpu 1000000000"},
      {{{"db_path", "log/bases"}}, R"(db_path "log/bases")"},
      {{{"looping", {{"type", 9}, {"lt", ""}}}}, "looping.type 9"},
      {{{"looping", {{"type", 2}, {"lt", "-1s"}}}}, R"(looping.lt "-1s" with looping.type 2)"},
      {{{"port", 70000}}, "port 70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TestDir dir("startup-values");
    nlohmann::json config = nlohmann::json::parse(ConfigJson(FreePort(), FreePort()));
    config.merge_patch(c.patch);
    WriteFile(dir / "config.db.json", config.dump());
    std::string out;
    EXPECT_EQ(RunToEnd(dir.path(), {}, &out), 1) << out;
    const size_t at = out.find(c.line + " in the configuration file config.db.json: allowed ");
    ASSERT_NE(at, std::string::npos) << out;
    size_t errors = 0;
    for (size_t i = out.find("ERROR: "); i != std::string::npos; i = out.find("ERROR: ", i + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, 1u) << out;
    EXPECT_EQ(out.find("korvald start"), std::string::npos) << out;
  }
}

TEST(StartupReservedTest, ReservedConfigFolderIsNamed) {
  TestDir dir("startup-reserved");
  std::string out;
  EXPECT_EQ(RunToEnd(dir.path(), {"-cfg", "/var/korvald.json"}, &out), 1);
  EXPECT_NE(out.find("invalid path config"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvald::testing
