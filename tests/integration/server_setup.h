// The steps every TCP integration test takes around the real binary: the config of its main
// folder, the first administrator made with the project's tool, a start that waits until the TCP
// port accepts, and a stop by SIGTERM that expects a clean exit. Failures are gtest failures; call
// the start and stop through ASSERT_NO_FATAL_FAILURE where later steps depend on them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "integration/server_process.h"

namespace korvald::testing {

// Writes config.db.json: the TCP API on 127.0.0.1:`port`, the web API on a free port. `extra`
// holds further top-level members, each followed by ", ".
inline void WriteTcpConfig(const std::filesystem::path& dir, int port,
                           const std::string& extra = "") {
  std::ofstream(dir / "config.db.json")
      << R"({"port": )" << port << R"(, "address": "127.0.0.1", )" << extra << R"("cpu": 2,
              "web_client_api": {"port": )"
      << FreePort() << R"(, "address": "127.0.0.1", "timeout": "1m"}})";
}

// Makes the first administrator `login` with the project's tool.
inline void AddAdministrator(const std::filesystem::path& dir, const std::string& login,
                             const std::string& password) {
  std::string cmd = "KORVALD_ADDUSER_PASSWORD=" + password + " " + KORVALD_ADDUSER + " " +
                    dir.string() + " " + login + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Starts the binary in `dir` and waits until it serves on `port`.
inline void StartServer(const std::filesystem::path& dir, int port,
                        std::unique_ptr<ServerProcess>& server) {
  server = std::make_unique<ServerProcess>(dir, std::vector<std::string>{});
  ASSERT_TRUE(server->WaitFor("korvald start")) << server->Output();
  ASSERT_TRUE(WaitPortAccepts(port));
}

// Stops a running server with SIGTERM and expects exit status 0 within `timeout`.
inline void StopServer(std::unique_ptr<ServerProcess>& server,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  if (!server) return;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(timeout), 0) << server->Output();
  server.reset();
}

}  // namespace korvald::testing
