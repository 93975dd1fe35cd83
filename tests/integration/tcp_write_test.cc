// Row writes over TCP against the real binary: a single row and a batch read back exactly;
// queued packets stored before the connection's end is over (a resumed session counts them at
// once) and before a shutdown ends (a restarted server counts them).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "integration/base_rows.h"
#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "testing/test_dir.h"

namespace korvald::testing {
namespace {

Bytes IntReply(int64_t v) { return Cat({{0x00, 0, 0, 0, 8}, I64(v)}); }
Bytes Record(int64_t series, int64_t time, const Bytes& value, const Bytes& q) {
  return Cat({I64(series), {0}, I64(time), value, q});
}

const Bytes kAck{0x00};
const Bytes kNoErrors = IntReply(0);
constexpr int64_t kBaseId = 5;
// Receives wait longer here: a shutdown stores a long queue first.
constexpr int kTimeoutS = 10;

// The row count that code 21 reports for a series.
int64_t RowCount(TcpClient& c, int64_t series) {
  Reply r = c.Data(21, Cat({I64(kBaseId), I64(series)}));
  if (!r.ok || r.payload.size() < 24) return -1;
  return util::GetI64(&r.payload[16]);
}

class TcpWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir_.path(), "Admin", password_));
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    port_ = FreePort();
    WriteTcpConfig(dir_.path(), port_);
    StartServer(dir_.path(), port_, server_);
  }
  void Stop() { StopServer(server_, std::chrono::seconds(60)); }

  // Logs in and opens the base "plant" as kBaseId.
  void OpenPlant(TcpClient& c) {
    ASSERT_TRUE(c.ok());
    key_ = c.LogIn("admin", password_);
    ASSERT_FALSE(key_.empty());
    ASSERT_TRUE(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);
  }
  // Makes the base "plant" with the LINT series 1, 2 and 3, and opens it.
  void MakePlant(TcpClient& c) {
    ASSERT_TRUE(c.ok());
    key_ = c.LogIn("admin", password_);
    ASSERT_FALSE(key_.empty());
    Reply created = CreateBase(c, "plant", (dir_ / "db").string());
    ASSERT_TRUE(created.ok) << created.error;
    for (int64_t id : {1, 2, 3}) ASSERT_TRUE(CreateLintSeries(c, "plant", id).ok);
    ASSERT_TRUE(c.Ack(2, Cat({I64(kBaseId), Text("plant")})).ok);
  }

  // Sends `packets` code-29 packets of `rows` rows of series 3 from time `t0` and reads their
  // replies while sending.
  static void Queue(TcpClient& c, int packets, int rows, int64_t t0) {
    std::vector<Bytes> wire;
    std::vector<int64_t> lengths;
    int64_t t = t0;
    for (int p = 0; p < packets; ++p) {
      Bytes packet = I64(kBaseId);
      for (int i = 0; i < rows; ++i, ++t) {
        packet = Cat({packet, Record(3, t, I64(t), {0, 0, 0, 1})});
      }
      lengths.push_back(static_cast<int64_t>(packet.size()));
      wire.push_back(Request(29, packet));
    }
    std::thread sender([&] {
      for (const Bytes& w : wire) c.Send(w);
    });
    for (int64_t len : lengths) EXPECT_EQ(c.Recv(13), IntReply(len));
    sender.join();
  }

  TestDir dir_{"tcp_write"};
  int port_ = 0;
  std::string password_ = "s3cret";
  std::string key_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(TcpWriteTest, RowsReadBackAndQueuedRowsAreStoredWhenTheConnectionEnds) {
  int first_port = 0;
  {
    TcpClient c(port_, kTimeoutS);
    first_port = c.LocalPort();
    ASSERT_NO_FATAL_FAILURE(MakePlant(c));
    // One row: read back with its 8 value bytes and 4 quality bytes as sent.
    const Bytes value{1, 2, 3, 4, 5, 6, 7, 8}, q{9, 10, 11, 12};
    ASSERT_TRUE(c.Ack(26, Cat({I64(kBaseId), I64(1), {0}, I64(100), value, q})).ok);
    c.Send(Request(33, Cat({I64(kBaseId), I64(1)})));
    EXPECT_EQ(c.RecvPacket(), Cat({{0x00, 0, 0, 0, 20}, I64(100), value, q}));
    // A batch.
    Bytes batch = Cat({I64(kBaseId), Record(2, 10, I64(1), q), Record(2, 20, I64(2), q),
                       Record(2, 30, I64(3), q)});
    ASSERT_TRUE(c.Ack(32, batch).ok);
    EXPECT_EQ(RowCount(c, 2), 3);
    // 50 queued packets, and the connection ends at once.
    Queue(c, 50, 20, 1000);
    c.Send({0});
  }
  // The session is parked, and the end logged, only once every queued row is stored.
  ASSERT_TRUE(server_->WaitFor("disconnect 127.0.0.1:" + std::to_string(first_port)));
  TcpClient c(port_, kTimeoutS);
  c.Send(Cat({{2}, Text(key_)}));
  ASSERT_EQ(c.Recv(1), kAck);
  EXPECT_EQ(RowCount(c, 3), 1000);
  c.Send({35});
  EXPECT_EQ(c.Recv(kNoErrors.size()), kNoErrors);
}

TEST_F(TcpWriteTest, ShutdownStoresEveryQueuedRowFirst) {
  {
    TcpClient c(port_, kTimeoutS);
    ASSERT_NO_FATAL_FAILURE(MakePlant(c));
    Queue(c, 100, 500, 1);
    // Stopped while the queue writer may still be at work.
    Stop();
  }
  Start();
  TcpClient c(port_, kTimeoutS);
  OpenPlant(c);
  EXPECT_EQ(RowCount(c, 3), 100 * 500);
}

}  // namespace
}  // namespace korvald::testing
