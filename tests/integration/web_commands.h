// Websocket commands against the real binary for the integration tests: one socket of the first
// administrator, a command and its reply, a wait for a condition the server reaches on its own,
// and a restart over the same main folder (with a change of the stored files between the stop and
// the start). Failures are gtest failures.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "integration/web_fixture.h"
#include "lintra/lintra.h"
#include "testing/poll.h"

namespace korvald::testing {

// Writes the legacy task file of the main folder `main`: the one backup task 0, `name`, of all
// series of the base `base` into the file `file` of `folder`; its parameters are only those four.
inline void WriteLegacyBackupTask(const std::filesystem::path& main, const std::string& name,
                                  const std::string& base, const std::filesystem::path& folder,
                                  const std::string& file) {
  auto w = lintra::LintraT::NewFlow(1, -1);
  w.AddInt(1);  // one task
  w.AddInt(0);  // its id
  w.AddString(name);
  w.AddString("");  // comment
  w.AddInt64(0);    // next start
  w.AddInt64(0);    // last start
  w.AddInt(0);      // idle
  w.AddInt(0);      // a backup
  lintra::MapT m;
  m["baseName"] = lintra::MapValue(base);
  m["backupPath"] = lintra::MapValue(folder.string());
  m["backupName"] = lintra::MapValue(file);
  m["series"] = lintra::MapValue("*");
  w.AddMap(m);
  auto pack = w.GetPack();
  std::ofstream(main / "db.tl", std::ios::binary)
      .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
}

class WebCommandTest : public WebTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    WebTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Connect());
  }
  void TearDown() override {
    socket_.reset();
    WebTest::TearDown();
  }

  void Connect() {
    socket_ = Open(Login());
    ASSERT_TRUE(socket_);
  }

  // The reply to one command.
  json Cmd(const std::string& cmd, json p) {
    return socket_->Command({{"cmd", cmd}, {"id", "1"}, {"p", std::move(p)}});
  }

  // Stops the server, runs `change` over the main folder, starts it again and reconnects.
  void Restart(const std::function<void()>& change = {}) {
    socket_.reset();
    StopServer(server_);
    if (change) change();
    ASSERT_NO_FATAL_FAILURE(StartServer(dir_.path(), tcp_port_, server_));
    ASSERT_TRUE(WaitPortAccepts(web_port_));
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  // Rewrites the stored JSON document `file` (under the main folder) with `change` applied.
  void EditDocument(const std::filesystem::path& file, const std::function<void(json&)>& change) {
    const std::filesystem::path p = dir_.path() / file;
    json doc = json::parse(ReadText(p), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << p;
    change(doc);
    std::ofstream(p, std::ios::trunc) << doc.dump();
  }

  // A base "name" in the main folder with the LINT series 1 in engine time units.
  void MakeBase(const std::string& name) {
    json base =
        Cmd("addBase",
            {{"baseName", name}, {"db_size", "64mb"}, {"path", (dir_.path() / "bases").string()}});
    ASSERT_EQ(base["code"], 0) << base;
    json series =
        Cmd("addSeries",
            {{"baseName", name}, {"SeriesInst", {{"id", "1"}, {"type", 4}, {"view_time_mod", 1}}}});
    ASSERT_EQ(series["code"], 0) << series;
  }

  std::unique_ptr<Socket> socket_;
};

}  // namespace korvald::testing
