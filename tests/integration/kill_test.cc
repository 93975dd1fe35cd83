// The real binary killed (SIGKILL) after writes: the next start says that the last run did not
// stop cleanly and which base it left open, repairs the base when it is first opened, and every
// row then reads back once, as written.
#include <gtest/gtest.h>
#include <signal.h>

#include "integration/base_rows.h"
#include "integration/log_lines.h"
#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "testing/test_dir.h"

namespace korvald::testing {
namespace {

constexpr int64_t kBaseId = 1;
constexpr int kRowsPerBlock = 200;  // the base default

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir_.path(), "Admin", password_));
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override { StopServer(server_); }

  void Start() {
    port_ = FreePort();
    WriteTcpConfig(dir_.path(), port_, R"("baseAutoRepair": true, )");
    StartServer(dir_.path(), port_, server_);
  }
  void Kill() {
    server_->Signal(SIGKILL);
    server_->Wait();
    server_.reset();
  }
  void LogIn(TcpClient& c) {
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c.LogIn("admin", password_).empty());
  }

  TestDir dir_{"kill"};
  int port_ = 0;
  std::string password_ = "s3cret";
  std::unique_ptr<ServerProcess> server_;
};

// Regression (minimal case of duplicates after a kill): the split of a full middle block wrote
// the upper half at once while the lower half stayed only marked changed in the block cache, so
// after a kill the repair chained the old full block and the upper half: 100 times read twice.
TEST_F(KillTest, SplitThenKillReadsEveryRowOnce) {
  Rows want;
  {
    TcpClient c(port_);
    LogIn(c);
    Reply created = CreateBase(c, "plant", (dir_ / "db").string());
    ASSERT_TRUE(created.ok) << created.error;
    ASSERT_TRUE(CreateLintSeries(c, "plant", 1).ok);
    ASSERT_TRUE(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);
    // Three full blocks and one row more, so that the third is written out; then a row into the
    // full middle block, which splits it.
    for (int64_t k = 1; k <= 3 * kRowsPerBlock + 1; ++k) want[k * 10] = k;
    ASSERT_TRUE(AddRows(c, kBaseId, 1, want).ok);
    ASSERT_TRUE(c.Ack(26, Cat({I64(kBaseId), I64(1), {0}, I64(3005), I64(-1), {0, 0, 0, 1}})).ok);
    want[3005] = -1;
  }
  Kill();
  want.erase(10 * (3 * kRowsPerBlock + 1));  // in the last block only, which a kill loses
  ASSERT_NO_FATAL_FAILURE(Start());
  // The start says that the last run ended unclean, and which base it left open.
  const std::string out = server_->Output();
  EXPECT_EQ(LevelsOf(out, "the last run did not stop cleanly"), Levels{"WARNING"}) << out;
  EXPECT_EQ(LevelsOf(out, "base \"plant\" was not closed by the last run"), Levels{"WARNING"})
      << out;
  TcpClient c(port_);
  LogIn(c);
  Reply opened = OpenRepaired(c, kBaseId, "plant");
  ASSERT_TRUE(opened.ok) << opened.error;
  int64_t twice = 0;
  EXPECT_EQ(ReadRows(c, kBaseId, 1, &twice), want);
  EXPECT_EQ(twice, 0);
  // The repair's last line says what it kept.
  EXPECT_TRUE(server_->WaitFor("repair base \"plant\" end: " + std::to_string(want.size()) +
                               " rows kept, "))
      << server_->Output();
}

// Creates sent together are made as one job; each acknowledged one outlasts a kill right after
// its acknowledgement with its record and its first block, so that after the repair the base
// lists the same series and describes each of them as before.
TEST_F(KillTest, AcknowledgedCreatesOutlastAKill) {
  constexpr int64_t kSeries = 300;
  auto all = [](TcpClient& c) { return c.Data(11, Text("plant")); };
  auto boundary = [](TcpClient& c, int64_t id) { return c.Data(21, Cat({I64(kBaseId), I64(id)})); };
  Reply listed;
  std::vector<Reply> bounds;
  {
    TcpClient c(port_, 20);
    LogIn(c);
    ASSERT_TRUE(c.Ack(1, Cat({Text("plant"), Text(""), Text((dir_ / "db").string()), Text("fs"),
                              Text("64mb")}))
                    .ok);
    ASSERT_TRUE(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);
    Bytes wire;
    for (int64_t id = 1; id <= kSeries; ++id) {
      wire = Cat({wire, Request(8, Cat({Text("plant"),
                                        I64(id),
                                        Text("s" + std::to_string(id)),
                                        I64(10),
                                        {0},
                                        Text(""),
                                        {0},
                                        Text("")}))});
    }
    c.Send(wire);
    for (int64_t id = 1; id <= kSeries; ++id) ASSERT_EQ(c.Recv(1), Bytes{0}) << id;
    listed = all(c);
    ASSERT_TRUE(listed.ok) << listed.error;
    for (int64_t id : {int64_t{1}, kSeries / 2, kSeries}) bounds.push_back(boundary(c, id));
  }
  Kill();
  ASSERT_NO_FATAL_FAILURE(Start());
  TcpClient c(port_);
  LogIn(c);
  Reply opened = OpenRepaired(c, kBaseId, "plant");
  ASSERT_TRUE(opened.ok) << opened.error;
  Reply again = all(c);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.payload, listed.payload);
  size_t k = 0;
  for (int64_t id : {int64_t{1}, kSeries / 2, kSeries}) {
    Reply b = boundary(c, id);
    EXPECT_EQ(b.ok, bounds[k].ok) << id;
    EXPECT_EQ(b.payload, bounds[k].payload) << id;
    EXPECT_EQ(b.error, bounds[k].error) << id;
    ++k;
  }
}

}  // namespace
}  // namespace korvald::testing
