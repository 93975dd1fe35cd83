// Row writes over TCP against the real binary: a single row and a batch read back exactly;
// queued packets stored before the connection's end is over (a resumed session counts them at
// once) and before a shutdown ends (a restarted server counts them).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/hash.h"
#include "integration/server_process.h"
#include "testing/test_dir.h"
#include "users/user.h"

namespace korvald::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Be64(int64_t v) {
  Bytes b(8);
  util::PutI64(b.data(), v);
  return b;
}
Bytes Be32(int32_t v) {
  Bytes b(4);
  util::PutI32(b.data(), v);
  return b;
}
Bytes Str(const std::string& s) {
  return Join({Be32(static_cast<int32_t>(s.size())), {s.begin(), s.end()}});
}
Bytes Request(uint8_t code, const Bytes& payload) {
  return Join({{code}, Be32(static_cast<int32_t>(payload.size())), payload});
}
Bytes IntReply(int64_t v) { return Join({{0x00, 0, 0, 0, 8}, Be64(v)}); }
Bytes Record(int64_t series, int64_t time, const Bytes& value, const Bytes& q) {
  return Join({Be64(series), {0}, Be64(time), value, q});
}

const Bytes kAck{0x00};
const Bytes kNoErrors = IntReply(0);
constexpr int64_t kBaseId = 5;
constexpr int64_t kLINT = 4;

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  void Send(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  Bytes Recv(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // A data or error packet.
  Bytes RecvPacket() {
    Bytes head = Recv(5);
    if (head.size() != 5) return head;
    return Join({head, Recv(util::GetU32(&head[1]))});
  }
  std::string LogIn(const std::string& login, const std::string& password) {
    Send(Join({{0}, Str(login)}));
    Bytes head = Recv(5);
    if (head.size() != 5 || head[0] != 0) return {};
    Bytes body = Recv(util::GetU32(&head[1]));
    std::string text(body.begin(), body.end());
    std::string salt = text.substr(0, text.find('\0'));
    std::string addr_key = text.substr(text.find('\0') + 1);
    Send(Join({{1}, Str(util::CreateHash(users::PasswordHash(password, salt) + addr_key))}));
    Bytes reply = Recv(9);
    if (reply.size() != 9 || reply[0] != 0) return {};
    Bytes key = Recv(util::GetU32(&reply[5]));
    return std::string(key.begin(), key.end());
  }
  // Sends a command answered by an acknowledgement; the acknowledgement, or the error packet.
  Bytes Ack(uint8_t code, const Bytes& payload) {
    Send(Request(code, payload));
    Bytes first = Recv(1);
    if (first != kAck) {
      Bytes len = Recv(4);
      if (len.size() != 4) return Join({first, len});
      return Join({first, len, Recv(util::GetU32(len.data()))});
    }
    return first;
  }
  // The row count that code 21 reports for a series.
  int64_t RowCount(int64_t series) {
    Send(Request(21, Join({Be64(kBaseId), Be64(series)})));
    Bytes r = RecvPacket();
    if (r.size() < 5 + 24 || r[0] != 0) return -1;
    return util::GetI64(&r[5 + 16]);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class TcpWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cmd = "KORVALD_ADDUSER_PASSWORD=" + password_ + " " + KORVALD_ADDUSER + " " +
                      dir_.str() + " Admin >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    port_ = FreePort();
    std::ofstream(dir_ / "config.db.json")
        << R"({"port": )" << port_ << R"(, "address": "127.0.0.1", "cpu": 2,
              "web_client_api": {"port": )"
        << FreePort() << R"(, "address": "127.0.0.1", "timeout": "1m"}})";
    server_ = std::make_unique<ServerProcess>(dir_.path(), std::vector<std::string>{});
    ASSERT_TRUE(server_->WaitFor("korvald start")) << server_->Output();
    ASSERT_TRUE(WaitPortAccepts(port_));
  }
  void Stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(std::chrono::seconds(60)), 0) << server_->Output();
    server_.reset();
  }

  // Logs in and opens the base "plant" as kBaseId.
  void OpenPlant(Client& c) {
    ASSERT_TRUE(c.ok());
    key_ = c.LogIn("admin", password_);
    ASSERT_FALSE(key_.empty());
    ASSERT_EQ(c.Ack(2, Join({Be64(kBaseId), Str("plant")})), kAck);
  }
  // Makes the base "plant" with the LINT series 1, 2 and 3, and opens it.
  void MakePlant(Client& c) {
    ASSERT_TRUE(c.ok());
    key_ = c.LogIn("admin", password_);
    ASSERT_FALSE(key_.empty());
    Bytes created = c.Ack(
        1, Join({Str("plant"), Str(""), Str((dir_ / "db").string()), Str("fs"), Str("64mb")}));
    if (created == Join({{0x01}, Be32(4 + 21), Str("command not available")})) {
      GTEST_SKIP() << "the base commands are not in this build yet";
    }
    ASSERT_EQ(created, kAck);
    for (int64_t id : {1, 2, 3}) {
      ASSERT_EQ(c.Ack(8, Join({Str("plant"),
                               Be64(id),
                               Str("s" + std::to_string(id)),
                               Be64(kLINT),
                               {0},
                               Str(""),
                               {0},
                               Str("")})),
                kAck);
    }
    ASSERT_EQ(c.Ack(2, Join({Be64(kBaseId), Str("plant")})), kAck);
  }

  // Sends `packets` code-29 packets of `rows` rows of series 3 from time `t0` and reads their
  // replies while sending.
  static void Queue(Client& c, int packets, int rows, int64_t t0) {
    std::vector<Bytes> wire;
    std::vector<int64_t> lengths;
    int64_t t = t0;
    for (int p = 0; p < packets; ++p) {
      Bytes packet = Be64(kBaseId);
      for (int i = 0; i < rows; ++i, ++t) {
        packet = Join({packet, Record(3, t, Be64(t), {0, 0, 0, 1})});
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
    Client c(port_);
    first_port = c.LocalPort();
    MakePlant(c);
    if (IsSkipped() || HasFatalFailure()) return;
    // One row: read back with its 8 value bytes and 4 quality bytes as sent.
    const Bytes value{1, 2, 3, 4, 5, 6, 7, 8}, q{9, 10, 11, 12};
    ASSERT_EQ(c.Ack(26, Join({Be64(kBaseId), Be64(1), {0}, Be64(100), value, q})), kAck);
    c.Send(Request(33, Join({Be64(kBaseId), Be64(1)})));
    EXPECT_EQ(c.RecvPacket(), Join({{0x00, 0, 0, 0, 20}, Be64(100), value, q}));
    // A batch.
    Bytes batch = Join({Be64(kBaseId), Record(2, 10, Be64(1), q), Record(2, 20, Be64(2), q),
                        Record(2, 30, Be64(3), q)});
    ASSERT_EQ(c.Ack(32, batch), kAck);
    EXPECT_EQ(c.RowCount(2), 3);
    // 50 queued packets, and the connection ends at once.
    Queue(c, 50, 20, 1000);
    c.Send({0});
  }
  // The session is parked, and the end logged, only once every queued row is stored.
  ASSERT_TRUE(server_->WaitFor("disconnect 127.0.0.1:" + std::to_string(first_port)));
  Client c(port_);
  c.Send(Join({{2}, Str(key_)}));
  ASSERT_EQ(c.Recv(1), kAck);
  EXPECT_EQ(c.RowCount(3), 1000);
  c.Send({35});
  EXPECT_EQ(c.Recv(kNoErrors.size()), kNoErrors);
}

TEST_F(TcpWriteTest, ShutdownStoresEveryQueuedRowFirst) {
  {
    Client c(port_);
    MakePlant(c);
    if (IsSkipped() || HasFatalFailure()) return;
    Queue(c, 100, 500, 1);
    // Stopped while the queue writer may still be at work.
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(std::chrono::seconds(60)), 0) << server_->Output();
    server_.reset();
  }
  Start();
  Client c(port_);
  OpenPlant(c);
  EXPECT_EQ(c.RowCount(3), 100 * 500);
}

}  // namespace
}  // namespace korvald::testing
