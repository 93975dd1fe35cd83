// Queued writes: code 29 answers with the payload length, the queue writer stores the rows before
// the connection's end is over, and failures land in the insert-error ring that code 35 hands
// out; the queue's bound and close, applying one packet, and the packet pool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "Velkorn/Util/big_endian.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/base_fixture.h"
#include "tcp_clien_api/serve.h"
#include "tcp_clien_api/write_fixture.h"
#include "tcp_clien_api/write_serve.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Cmd;
using testing::Conn;
using testing::I64;
using testing::IntReply;
using testing::Join;
using testing::Record;
using testing::RowPacket;
using testing::StoredRows;
using testing::StoredTimes;

using testing::kBase;
using testing::kClosed;

// What code 35 answered, decoded: (code, text) per entry.
std::vector<StackEntryT> DecodeErrors(const Bytes& reply) {
  std::vector<StackEntryT> out;
  EXPECT_GE(reply.size(), 13u);
  if (reply.size() < 13 || reply[0] != 0) return out;
  size_t at = 5;
  int64_t n = util::GetI64(&reply[at]);
  at += 8;
  for (int64_t i = 0; i < n && at + 12 <= reply.size(); ++i) {
    StackEntryT e;
    e.Code = util::GetI64(&reply[at]);
    uint32_t len = util::GetU32(&reply[at + 8]);
    at += 12;
    e.Text.assign(reply.begin() + static_cast<std::ptrdiff_t>(at),
                  reply.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    out.push_back(e);
  }
  EXPECT_EQ(out.size(), static_cast<size_t>(n));
  EXPECT_EQ(at, reply.size());
  return out;
}

class WriteQueueTest : public testing::WriteFixture {};

TEST_F(WriteQueueTest, QueuedRowsAreStoredBeforeTheConnectionEnds) {
  // 50 packets of 4 rows each, then the stream ends at once; the end waits for the writer.
  Bytes wire, replies;
  for (int64_t p = 0; p < 50; ++p) {
    Bytes packet = RowPacket(kBase, {Record(1, 0, 4 * p, I64(p)), Record(1, 0, 4 * p + 1, I64(p)),
                                     Record(1, 0, 4 * p + 2, I64(p)), Record(1, 7, 4 * p + 3, {})});
    wire = Cat({wire, Cmd(29, packet)});
    replies = Cat({replies, IntReply(static_cast<int64_t>(packet.size()))});
  }
  // Read in small pieces, so that packets arrive split.
  EXPECT_EQ(Serve(wire, 7), replies);
  auto times = StoredTimes(*db_, 1);
  ASSERT_EQ(times.size(), 200u);
  for (int64_t t = 0; t < 200; ++t) EXPECT_EQ(times[static_cast<size_t>(t)], t);
  EXPECT_EQ(DecodeErrors(Serve({35})).size(), 0u);
}

TEST_F(WriteQueueTest, FailuresGoToTheRingAndTheRestOfThePacketIsStored) {
  // A 1000-byte packet: 32 good records with one for an unknown series among them, a record
  // without value bytes, then 14 bytes too short for a record, which break the packet there.
  Bytes packet = I64(kBase);
  for (int64_t t = 0; t < 32; ++t) {
    if (t == 10) packet = Cat({packet, Record(99, 0, 50, Bytes(8, 0))});
    packet = Cat({packet, Record(1, 0, t, Bytes(8, 0))});
  }
  packet = Cat({packet, Record(1, 9, 60, {}), Bytes(14, 0)});
  ASSERT_EQ(packet.size(), 1000u);
  EXPECT_EQ(Serve(Cmd(29, packet)), IntReply(1000));
  std::vector<StackEntryT> entries = DecodeErrors(Serve({35}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Code, 0);
  EXPECT_EQ(entries[0].Text, "series id '99' not found");
  EXPECT_EQ(entries[1].Code, 0);
  EXPECT_EQ(entries[1].Text, "broken packet from 127.0.0.1:5000");
  EXPECT_EQ(StoredRows(*db_, 1).size(), 33u);
  EXPECT_EQ(DecodeErrors(Serve({35})).size(), 0u);  // the ring was emptied
}

TEST_F(WriteQueueTest, TheRingKeepsTheNewestThousandOldestFirst) {
  // 500 records skipped for a base id without an engine, then 1000 engine failures.
  Bytes skipped = I64(kClosed);
  for (int64_t t = 0; t < 500; ++t) skipped = Cat({skipped, Record(1, 0, t, Bytes(8, 0))});
  Bytes failing = I64(kBase);
  for (int64_t s = 0; s < 1000; ++s) failing = Cat({failing, Record(1000 + s, 0, 1, Bytes(8, 0))});
  Serve(Cat({Cmd(29, skipped), Cmd(29, failing)}));
  std::vector<StackEntryT> entries = DecodeErrors(Serve({35}));
  ASSERT_EQ(entries.size(), StackT::kCapacity);
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].Text, "series id '" + std::to_string(1000 + i) + "' not found");
  }

  Serve(Cmd(29, RowPacket(kClosed, {Record(1, 0, 1, Bytes(8, 0))})));
  entries = DecodeErrors(Serve({35}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Code, 10009);
  EXPECT_EQ(entries[0].Text, "#10009 base not opened");
}

TEST_F(WriteQueueTest, ApplyPacketCutsEachRecordByItsOwnLength) {
  // An empty class-1 value (25 bytes) is taken on the queued path, and a last record of another
  // class is 21 bytes long.
  CachePackT pack;
  pack.RemoteIp = "192.0.2.7:50312";
  pack.Pack =
      RowPacket(kBase, {Record(1, 1, 1, {}), Record(1, 0, 2, Bytes(8, 3)), Record(1, 5, 3, {})});
  pack.Len = static_cast<int32_t>(pack.Pack.size());
  StackT ring;
  ASSERT_TRUE(ApplyPacket(*conn_.buffer, pack, ring));
  EXPECT_EQ(StoredTimes(*db_, 1), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(ring.Get().empty());

  // Only the first Len bytes belong to the packet: a pooled buffer may hold more.
  pack.Pack = Cat({RowPacket(kBase, {Record(1, 0, 4, Bytes(8, 0))}), Bytes(40, 0xEE)});
  pack.Len = 8 + 29;
  ASSERT_TRUE(ApplyPacket(*conn_.buffer, pack, ring));
  EXPECT_TRUE(ring.Get().empty());
  EXPECT_EQ(StoredTimes(*db_, 1).size(), 4u);

  // The base id was closed after the packet was queued: nothing stored, 10008 in the ring.
  pack.Pack = RowPacket(42, {Record(1, 0, 9, Bytes(8, 0))});
  pack.Len = static_cast<int32_t>(pack.Pack.size());
  auto st = ApplyPacket(*conn_.buffer, pack, ring);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::BaseIdNotFound));
  auto entries = ring.Get();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Code, 10008);
  EXPECT_EQ(StoredTimes(*db_, 1).size(), 4u);
  EXPECT_EQ(conn_.buffer->Dbs.at(kBase).use->load(), 0);
}

// Runs what is ready; the context may have run out of work before.
void Poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(WriteQueue, BoundedInOrderAndDrainedAfterClose) {
  asio::io_context io;
  WriteQueueT q(io.get_executor(), 3);
  int pushed = 0;
  bool refused = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
          PackPtr p = TakePack();
          p->Len = i;
          if (co_await q.Push(std::move(p))) ++pushed;
        }
        PackPtr last = TakePack();
        refused = !co_await q.Push(std::move(last));
      },
      asio::detached);
  Poll(io);
  EXPECT_EQ(pushed, 3);  // the fourth waits for room
  EXPECT_EQ(q.Size(), 3u);

  std::vector<int> popped;
  auto pop_one = [&]() -> asio::awaitable<void> {
    PackPtr p = co_await q.Pop();
    popped.push_back(p ? p->Len : -1);
    ReturnPack(std::move(p));
  };
  asio::co_spawn(io, pop_one(), asio::detached);
  Poll(io);
  EXPECT_EQ(pushed, 4);
  EXPECT_FALSE(refused);  // the fifth push waits in turn

  q.Close();
  Poll(io);
  EXPECT_TRUE(refused);  // a closed queue takes nothing more
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, pop_one(), asio::detached);
  Poll(io);
  // What was queued before the close still comes out, in order, then nothing.
  EXPECT_EQ(popped, (std::vector<int>{0, 1, 2, 3, -1}));
}

// A packet whose buffer holds room for exactly `bytes`.
PackPtr Sized(size_t bytes) {
  auto p = std::make_unique<CachePackT>();
  p->Pack.reserve(bytes);
  return p;
}

TEST(WriteQueue, BytesAreBoundedPerQueueAndAcrossQueues) {
  const size_t before = WriteQueueT::QueuedBytes();
  asio::io_context io;
  int pushed = 0;
  auto push = [&](WriteQueueT& q, size_t bytes) {
    asio::co_spawn(
        io,
        [&q, &pushed, bytes]() -> asio::awaitable<void> {
          if (co_await q.Push(Sized(bytes))) ++pushed;
        },
        asio::detached);
  };
  auto pop = [&](WriteQueueT& q) {
    asio::co_spawn(
        io, [&q]() -> asio::awaitable<void> { (void)co_await q.Pop(); }, asio::detached);
  };
  {
    WriteQueueT a(io.get_executor(), 200, 100);
    WriteQueueT b(io.get_executor(), 200, 100);
    WriteQueueT c(io.get_executor(), 200, 100);
    push(a, 60);
    push(a, 60);  // waits: 120 bytes would be above the queue's 100
    Poll(io);
    EXPECT_EQ(pushed, 1);
    pop(a);
    Poll(io);
    EXPECT_EQ(pushed, 2);
    push(b, 500);  // an empty queue takes a packet of any size
    Poll(io);
    EXPECT_EQ(pushed, 3);
    EXPECT_EQ(WriteQueueT::QueuedBytes(), before + 560);

    // Across queues: c waits while the process holds too much, until b's writer takes one.
    WriteQueueT::TEST_SetMaxQueuedBytes(before + 700);
    push(c, 200);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushed, 3);
    pop(b);
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pushed, 4);
    EXPECT_EQ(c.Bytes(), 200u);
    WriteQueueT::TEST_SetMaxQueuedBytes(0);
  }
  // Queues that go with packets still in them give their bytes back.
  EXPECT_EQ(WriteQueueT::QueuedBytes(), before);
}

TEST(WriteQueue, PoolKeepsOnlyModestBuffers) {
  PackPtr small = TakePack();
  PackPtr big = TakePack();
  const size_t pooled = TEST_PooledPacks();
  big->Pack.resize(kMaxPooledCapacity + 1);
  ReturnPack(std::move(big));
  EXPECT_EQ(TEST_PooledPacks(), pooled);
  small->Pack.assign(1000, 1);
  small->Len = 1000;
  small->RemoteIp = "192.0.2.7:50312";
  ReturnPack(std::move(small));
  ASSERT_EQ(TEST_PooledPacks(), pooled + 1);
  // The last returned comes out first, emptied but with its room kept.
  PackPtr reused = TakePack();
  EXPECT_EQ(reused->Len, 0);
  EXPECT_TRUE(reused->Pack.empty());
  EXPECT_TRUE(reused->RemoteIp.empty());
  EXPECT_GE(reused->Pack.capacity(), 1000u);
  ReturnPack(std::move(reused));
}

}  // namespace
}  // namespace korvald::tcp_clien_api
