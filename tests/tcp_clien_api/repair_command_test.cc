// The repair command over the command loop: its refusals, and a broken base that is repaired
// before the acknowledgement arrives and opens afterwards with its rows.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/bases.h"
#include "Velkorn/repair.h"
#include "Velkorn/velkorn.h"
#include "Velkorn/velkorn_open.h"
#include "event/event_system.h"
#include "tcp_clien_api/base_fixture.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/event_recorder.h"
#include "tcp_clien_api/serve.h"

namespace korvald::tcp_clien_api {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Cat;
using testing::Cmd;
using testing::ErrorBytes;
using testing::Serve;
using testing::Text;

class RepairCommandTest : public testing::BaseFixture {
 protected:
  void TearDown() override {
    velkorn::WaitRepairs();
    config::Cfg.SetBaseAutoRepair(false);
    BaseFixture::TearDown();
  }
  // Writes rows through an engine, closes it cleanly and leaves the marker a killed process
  // leaves.
  std::string Break(const std::string& name) {
    auto b = Base(name);
    {
      auto db = OpenBase(name);
      EXPECT_TRUE(db);
      if (!db) return "";
      AddSeries(*db, 1);
      std::array<uint8_t, 4> q{0, 0, 0, 1};
      for (int64_t t = 1; t <= 9; ++t) EXPECT_TRUE(db->Add(1, t, tamv_types::Value(t), q));
    }
    DBs().TEST_Clear();
    (void)velkorn::Bases.Dispose();
    const std::string marker = velkorn::BaseFilePrefix(*b) + ".lock";
    std::ofstream(marker).close();
    std::lock_guard lk(b->mx);
    b->Status = 0;
    b->connections = 0;
    return marker;
  }
  static std::shared_ptr<velkorn::BaseT> Base(const std::string& name) {
    auto b = velkorn::Bases.Get(name);
    return b ? *b : nullptr;
  }
};

TEST_F(RepairCommandTest, Refusals) {
  MakeBase("plant");
  ASSERT_TRUE(OpenBase("plant"));
  EXPECT_EQ(Serve(Cat({Cmd(BaseRepair, {}), Cmd(BaseRepair, Text("nowhere")),
                       Cmd(BaseRepair, Text("plant"))}),
                  "admin"),
            Cat({ErrorBytes("#10010 incorrect base name"), ErrorBytes("#11002 incorrect base name"),
                 ErrorBytes("#110051 incorrect base status")}));
}

// A base left with its marker by a stop without close: the acknowledgement comes after the
// repair, which has cleared the broken state and the marker and told the websocket sessions;
// the base then opens and holds its rows.
TEST_F(RepairCommandTest, BrokenBaseIsRepairedBeforeTheAcknowledgement) {
  MakeBase("plant");
  auto b = Base("plant");
  const std::string marker = Break("plant");
  {
    std::lock_guard lk(b->mx);
    b->Status = velkorn::SetStatus(0, velkorn::BASE_CORRUPTED);
  }

  auto recorder = std::make_shared<testing::EventRecorder>();
  const int64_t key = event::Event().Attach(recorder);
  EXPECT_EQ(Serve(Cmd(BaseRepair, Text("plant")), "admin"), Bytes{0x00});
  event::Event().Detach(key);
  {
    std::lock_guard lk(b->mx);
    EXPECT_EQ(b->Status, 0);
  }
  EXPECT_FALSE(fs::exists(marker));
  auto seen = recorder->Take();
  ASSERT_FALSE(seen.empty());
  auto last = nlohmann::json::parse(seen.back());
  EXPECT_EQ(last["type"], event::BaseRepairStatus);
  EXPECT_EQ(last["event"]["p"]["base"], "plant");
  EXPECT_EQ(last["event"]["p"]["state"], 100);
  EXPECT_EQ(last["event"]["code"], 0);

  auto db = OpenBase("plant");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->GetVar(1)->Snapshot().RowCount, 9);
}

// With automatic repair on, the open that finds the marker is refused and starts the repair; once
// it has ended the base opens with its rows.
TEST_F(RepairCommandTest, BrokenOpenRepairsInTheBackground) {
  MakeBase("plant");
  const std::string marker = Break("plant");
  config::Cfg.SetBaseAutoRepair(true);
  const Bytes open = Cmd(BaseOpen, Cat({testing::I64(1), Text("plant")}));
  EXPECT_EQ(Serve(open, "admin"), ErrorBytes("#10012 base corrupted"));
  velkorn::WaitRepairs();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(Serve(open, "admin"), Bytes{0x00});
  auto db = OpenBase("plant");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->GetVar(1)->Snapshot().RowCount, 9);
}

}  // namespace
}  // namespace korvald::tcp_clien_api
