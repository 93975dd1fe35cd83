// Request framing through the buffered reader: packets split at every byte, truncation, bad and
// oversized lengths, and the reply forms.
#include "tcp_clien_api/framing.h"

#include <gtest/gtest.h>

#include "cust_error/catalogue.h"
#include "tcp_clien_api/fake_stream.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::FakeStream;
using testing::Packet;
using testing::RunSync;

struct Read {
  cust_error::Result<std::vector<uint8_t>> packet;
  uint8_t next = 0;
  bool has_next = false;
};

// Reads one packet, then one more byte.
Read ReadPacketThenByte(FakeStream& s, int64_t max = kMaxPacketSize) {
  return RunSync([&]() -> asio::awaitable<Read> {
    BufReaderT r(s);
    auto packet = co_await GetPacket(r, max);
    Read out{std::move(packet)};
    IoResult b = co_await r.ReadByte(out.next);
    out.has_next = !b.ec;
    co_return out;
  }());
}

TEST(FramingTest, PacketSplitAtEveryByteReadsWhole) {
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> wire = Packet(payload);
  wire.push_back(0x2A);
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{1023}, size_t{4096}}) {
    FakeStream s(wire, piece);
    Read r = ReadPacketThenByte(s);
    ASSERT_TRUE(r.packet) << piece;
    EXPECT_EQ(*r.packet, payload) << piece;
    EXPECT_TRUE(r.has_next);
    EXPECT_EQ(r.next, 0x2A);
  }
}

TEST(FramingTest, BadInputs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string error;
    bool next_readable;  // the byte after the failure is still there to read
  } cases[] = {
      {"empty stream", {}, "error read len packet EOF", false},
      {"length cut short", {0x00, 0x00}, "error read len packet EOF", false},
      {"top bit set", {0x80, 0x00, 0x00, 0x01, 0x07}, "invalid packet len", true},
      {"payload cut short", {0x00, 0x00, 0x00, 0x05, 0x01, 0x02}, "EOF", false},
      // Announces far more than any request may hold, then sends a little: nothing is kept,
      // and the reader waits for the announced bytes instead of allocating them.
      {"huge length, few bytes", {0x7F, 0xFF, 0xFF, 0xFF, 0x01}, "Read error - EOF\n", false},
  };
  for (const Case& c : cases) {
    FakeStream s(c.wire, 1);
    Read r = ReadPacketThenByte(s);
    ASSERT_FALSE(r.packet) << c.name;
    EXPECT_EQ(r.packet.error().Message(), c.error) << c.name;
    EXPECT_EQ(r.has_next, c.next_readable) << c.name;
  }
}

TEST(FramingTest, OversizedPacketIsSkippedSoTheNextCommandIsInPlace) {
  std::vector<uint8_t> wire = Packet(std::vector<uint8_t>(100, 0xEE));
  wire.push_back(0x0D);
  FakeStream s(wire, 7);
  Read r = ReadPacketThenByte(s, 64);
  ASSERT_FALSE(r.packet);
  EXPECT_EQ(r.packet.error().Message(), "request packet too large");
  ASSERT_TRUE(r.has_next);
  EXPECT_EQ(r.next, 0x0D);
}

TEST(FramingTest, ErrorPacketBytes) {
  EXPECT_EQ(ErrorPacket("unknown packet"), testing::ErrorBytes("unknown packet"));
  EXPECT_EQ(ErrorPacket(""), std::vector<uint8_t>{0x01});
  EXPECT_EQ(ErrorPacket(cust_error::Error(cust_error::IncorrectAccesDenied).Message()),
            testing::ErrorBytes("#13006 permission denied"));
}

}  // namespace
}  // namespace korvald::tcp_clien_api
