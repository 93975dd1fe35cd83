// The real binary killed (SIGKILL) after writes: the next start repairs the base when it is first
// opened, and every row then reads back once, as written.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <limits>
#include <set>

#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "testing/poll.h"
#include "testing/test_dir.h"

namespace korvald::testing {
namespace {

constexpr int64_t kBaseId = 1;
constexpr int64_t kLINT = 4;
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
  // Opens "plant" as kBaseId; the first open after the kill finds it broken and repairs it in
  // the background, so it is asked again while it answers that it is broken or under repair,
  // and no longer: any other refusal fails the test at once.
  void OpenPlant(TcpClient& c) {
    Reply r;
    auto waits = [&] {  // "base corrupted" or "base is busy"
      return !r.ok && (r.error.rfind("#10012 ", 0) == 0 || r.error.rfind("#10006 ", 0) == 0);
    };
    const bool done = PollUntil(
        [&] {
          r = c.Ack(2, Cat({I64(kBaseId), Text("plant")}));
          return !waits();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    ASSERT_TRUE(done && r.ok) << r.error;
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
  std::map<int64_t, int64_t> want;  // time -> value
  {
    TcpClient c(port_);
    LogIn(c);
    Reply created = c.Ack(
        1, Cat({Text("plant"), Text(""), Text((dir_ / "db").string()), Text("fs"), Text("64mb")}));
    ASSERT_TRUE(created.ok) << created.error;
    ASSERT_TRUE(
        c.Ack(8, Cat({Text("plant"), I64(1), Text("s1"), I64(kLINT), {0}, Text(""), {0}, Text("")}))
            .ok);
    ASSERT_TRUE(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);
    // Three full blocks and one row more, so that the third is written out; then a row into the
    // full middle block, which splits it.
    Bytes batch = I64(kBaseId);
    for (int64_t k = 1; k <= 3 * kRowsPerBlock + 1; ++k) {
      batch = Cat({batch, I64(1), {0}, I64(k * 10), I64(k), {0, 0, 0, 1}});
      want[k * 10] = k;
    }
    ASSERT_TRUE(c.Ack(32, batch).ok);
    ASSERT_TRUE(c.Ack(26, Cat({I64(kBaseId), I64(1), {0}, I64(3005), I64(-1), {0, 0, 0, 1}})).ok);
    want[3005] = -1;
  }
  Kill();
  want.erase(10 * (3 * kRowsPerBlock + 1));  // in the last block only, which a kill loses
  ASSERT_NO_FATAL_FAILURE(Start());
  TcpClient c(port_);
  LogIn(c);
  ASSERT_NO_FATAL_FAILURE(OpenPlant(c));
  Reply r = c.Data(25, Cat({I64(kBaseId),
                            I64(1),
                            {1},
                            I64(10000),
                            I64(std::numeric_limits<int64_t>::min()),
                            I64(std::numeric_limits<int64_t>::max()),
                            I16(0)}));
  ASSERT_TRUE(r.ok) << r.error;
  FieldReader f(r.payload);
  f.Text();
  f.Text();
  f.Byte();
  const int64_t n = f.I64();
  std::map<int64_t, int64_t> got;
  int64_t twice = 0;
  for (int64_t i = 0; i < n && !f.bad; ++i) {
    const int64_t t = f.I64();
    const int64_t v = f.I64();
    f.Raw(4);
    twice += got.count(t);
    got[t] = v;
  }
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(got, want);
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
  ASSERT_NO_FATAL_FAILURE(OpenPlant(c));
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
