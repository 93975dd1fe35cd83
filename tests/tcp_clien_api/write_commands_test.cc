// The acknowledged write commands over a real base: one row (26), a batch (32) and row deletes
// (27, 28), with the stored rows checked through the engine, and every refusal followed by a
// command that shows the stream is still in step.
#include <gtest/gtest.h>

#include <functional>

#include "tcp_clien_api/base_fixture.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/serve.h"
#include "tcp_clien_api/write_fixture.h"
#include "tcp_clien_api/write_serve.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Cmd;
using testing::Conn;
using testing::ErrorBytes;
using testing::I32;
using testing::I64;
using testing::Join;
using testing::kAck;
using testing::Record;
using testing::RowPacket;
using testing::StoredRows;
using testing::StoredTimes;

const Bytes kNoErrors{0x00, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
using testing::kBase;
using testing::kClosed;

class WriteCommandsTest : public testing::WriteFixture {
 protected:
  // Code 26's request: base id, series id, then the rest as given.
  static Bytes AddRow(const Bytes& rest, int64_t base = kBase, int64_t series = 1) {
    return Cmd(26, Join({I64(base), I64(series), rest}));
  }
  static Bytes Raw(uint8_t code, const Bytes& payload) { return Cmd(code, payload); }
};

TEST_F(WriteCommandsTest, AddRowStoresTheBytesAsSent) {
  const Bytes q{9, 10, 11, 12};
  Bytes wire = Cat({
      AddRow(Join({{0}, I64(100), {1, 2, 3, 4, 5, 6, 7, 8}, q})),
      // A byte run of another length is stored from the front, zero-padded.
      AddRow(Join({{1}, I64(200), I32(2), {0xAA, 0xBB}, q})),
      // A class without value bytes hands the engine an empty value.
      AddRow(Join({{7}, I64(300), q})),
  });
  EXPECT_EQ(Serve(wire), Cat({kAck, kAck, kAck}));
  auto rows = StoredRows(*db_, 1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Time, 100);
  EXPECT_EQ(rows[0].Val, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(rows[0].Q, (std::array<uint8_t, 4>{9, 10, 11, 12}));
  EXPECT_EQ(rows[1].Val, (std::array<uint8_t, 8>{0xAA, 0xBB, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rows[2].Val, (std::array<uint8_t, 8>{}));
}

TEST_F(WriteCommandsTest, AddRowRefusals) {
  const Bytes q{1, 2, 3, 4};
  struct Case {
    const char* what;
    Bytes request;
    std::string reply;
  } cases[] = {
      {"empty request", Cmd(26, {}), "#10008 base id not found"},
      {"unknown base id", AddRow({}, 42), "#10008 base id not found"},
      {"base without engine", AddRow({}, kClosed), "#10009 base not opened"},
      {"no series id", Cmd(26, I64(kBase)), "#16001 series id not found"},
      {"ends after the series id", AddRow({}), "invalid time"},
      {"short value", AddRow(Join({{0}, I64(1), {1, 2, 3, 4, 5}})), "invalid value"},
      {"length cut short", AddRow(Join({{1}, I64(1), {0, 0}})), "invalid len value"},
      {"length 0", AddRow(Join({{1}, I64(1), I32(0), q})), "invalid len value"},
      {"negative length", AddRow(Join({{1}, I64(1), I32(-5), q})), "invalid len value"},
      {"length past the end", AddRow(Join({{1}, I64(1), I32(10), {1, 2, 3, 4, 5}})),
       "invalid value"},
      {"length far past the end", AddRow(Join({{1}, I64(1), I32(0x7FFFFFFF), q})), "invalid value"},
      {"no quality", AddRow(Join({{0}, I64(1), Bytes(8, 0), {1, 2}})), "invalid quality"},
      {"unknown series", AddRow(Join({{0}, I64(1), Bytes(8, 0), q}), kBase, 99),
       "series id '99' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Serve(Cat({c.request, {35}})), Cat({ErrorBytes(c.reply), kNoErrors}));
  }
  EXPECT_TRUE(StoredRows(*db_, 1).empty());
}

TEST_F(WriteCommandsTest, BatchStoresEveryRecordByItsOwnLength) {
  // The last two records are shorter than a class-0 record: an empty class-1 value is refused
  // here, so a one-byte one stands in, and a class without value bytes is 21 bytes long.
  Bytes packet = RowPacket(
      kBase, {Record(1, 0, 10, Bytes(8, 1)), Record(1, 1, 20, {0xCC}), Record(1, 9, 30, {})});
  EXPECT_EQ(Serve(Cat({Raw(32, packet), {35}})), Cat({kAck, kNoErrors}));
  EXPECT_EQ(StoredTimes(*db_, 1), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(StoredRows(*db_, 1)[1].Val, (std::array<uint8_t, 8>{0xCC}));
}

TEST_F(WriteCommandsTest, BatchStopsAtTheFirstBadRecordKeepingTheEarlierOnes) {
  const std::string broken = "broken packet from 127.0.0.1:5000";
  // A last record whose class-1 length says n with `given` bytes after it.
  auto bad_len = [](int64_t series, int32_t n, size_t given) {
    return Join({I64(series), {1}, I64(4), I32(n), Bytes(given, 7)});
  };
  struct Case {
    const char* what;
    int64_t base;
    std::function<Bytes(int64_t series)> tail;  // after three good records
    std::string reply;
    size_t stored;
  } cases[] = {
      {"value runs past the end", kBase, [&](int64_t s) { return bad_len(s, 10, 5); }, broken, 3},
      {"negative length", kBase, [&](int64_t s) { return bad_len(s, -1, 30); }, broken, 3},
      {"empty value", kBase, [&](int64_t s) { return bad_len(s, 0, 4); }, broken, 3},
      {"length near 2^31", kBase, [&](int64_t s) { return bad_len(s, 0x7FFFFFFF, 40); }, broken, 3},
      {"a record cut short", kBase, [](int64_t) { return Bytes(20, 0); }, broken, 3},
      // The record after the failing one is not stored.
      {"engine error", kBase,
       [](int64_t s) {
         return Join({Record(99, 0, 4, Bytes(8, 0)), Record(s, 0, 5, Bytes(8, 0))});
       },
       "series id '99' not found", 3},
      {"base not open", kClosed, [](int64_t) { return Bytes{}; }, "#10009 base not opened", 0},
  };
  int64_t series = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddSeries(*db_, ++series);
    Bytes packet =
        Join({I64(c.base), Record(series, 0, 1, Bytes(8, 0)), Record(series, 0, 2, Bytes(8, 0)),
              Record(series, 0, 3, Bytes(8, 0)), c.tail(series)});
    EXPECT_EQ(Serve(Cat({Raw(32, packet), {35}})), Cat({ErrorBytes(c.reply), kNoErrors}));
    EXPECT_EQ(StoredRows(*db_, series).size(), c.stored);
  }
}

TEST_F(WriteCommandsTest, RawPacketRefusalsKeepTheStreamInStep) {
  const Bytes too_large = [] {
    Bytes b{32};
    testing::PutLen(b, static_cast<uint32_t>(kMaxPacketSize + 1));
    b.resize(b.size() + static_cast<size_t>(kMaxPacketSize) + 1, 0);
    return b;
  }();
  struct Case {
    const char* what;
    Bytes request;
    std::string reply;
  } cases[] = {
      {"32: five bytes", Raw(32, {1, 2, 3, 4, 5}), "#10008 base id not found"},
      {"32: unknown base id", Raw(32, RowPacket(42, {Record(1, 0, 1, Bytes(8, 0))})),
       "#10008 base id not found"},
      {"29: five bytes", Raw(29, {1, 2, 3, 4, 5}), "#10008 base id not found"},
      {"29: unknown base id", Raw(29, RowPacket(42, {Record(1, 0, 1, Bytes(8, 0))})),
       "#10008 base id not found"},
      {"32: beyond the largest request", too_large, "request packet too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Serve(Cat({c.request, {35}})), Cat({ErrorBytes(c.reply), kNoErrors}));
  }
  EXPECT_TRUE(StoredRows(*db_, 1).empty());
}

TEST_F(WriteCommandsTest, DeleteRowAndRows) {
  auto put = [&](int64_t t) { return AddRow(Join({{0}, I64(t), I64(t), {1, 2, 3, 4}})); };
  auto del_row = [](const Bytes& rest) { return Cmd(27, Join({I64(kBase), I64(1), rest})); };
  auto del_rows = [](const Bytes& rest) { return Cmd(28, Join({I64(kBase), I64(1), rest})); };
  Bytes wire = Cat({put(10), put(20), put(30), put(40),
                    del_row(I64(20)),                    // the row at 20
                    del_row(I64(25)),                    // no row there
                    del_rows(Join({I64(30), I64(40)})),  // both ends included
                    del_rows(Join({I64(50), I64(90)})),  // an empty range
                    del_row({}), del_rows(I64(1)),       // a time missing
                    Cmd(27, Join({I64(kClosed), I64(1), I64(10)}))});
  EXPECT_EQ(Serve(wire),
            Cat({kAck, kAck, kAck, kAck, kAck, ErrorBytes("#14000 rec not found"),
                 testing::IntReply(2), testing::IntReply(0), ErrorBytes("invalid time"),
                 ErrorBytes("invalid time"), ErrorBytes("#10009 base not opened")}));
  EXPECT_EQ(StoredTimes(*db_, 1), (std::vector<int64_t>{10}));
}

}  // namespace
}  // namespace korvald::tcp_clien_api
