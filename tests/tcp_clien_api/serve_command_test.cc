// ServeCommand with stand-in bodies: where each kind of body runs, the pool run after a
// would-wait answer, and that the client gets exactly one reply either way, with the reply's
// follow-up run only after a reply was written; a raw row packet read once and handed whole to
// its body, what a body leaves run where it says, and the command layer's waits.
#include "tcp_clien_api/serve_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/fake_stream.h"
#include "tcp_clien_api/serve.h"
#include "tcp_clien_api/write_queue.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Cat;
using testing::Data;
using testing::ErrorBytes;
using testing::FakeStream;
using testing::I64;
using testing::Packet;
using testing::Text;

// What the stand-in bodies saw, one entry per run.
struct BodyRun {
  std::thread::id thread;
  bool no_wait;   // inside a no-wait scope
  int64_t field;  // the request's first field, read afresh by every run
};
std::vector<BodyRun> runs;
int afters = 0;

BodyRun RecordRun(CommandRequest& rq) {
  BodyRun r{std::this_thread::get_id(), util::NoWait(), rq.fields.GetInt().value_or(-1)};
  runs.push_back(r);
  return r;
}

CommandReply Echo(int64_t v) {
  auto w = lintra::LintraT::NewFlow(0, 8);
  w.AddInt(v);
  return CommandReply::Data(std::move(w)).Then([] { ++afters; });
}

// Would wait whenever it is asked not to.
CommandResult WaitsInline(CommandRequest& rq) {
  BodyRun r = RecordRun(rq);
  if (r.no_wait) return cust_error::Fail(cust_error::Error::WouldWait());
  return Echo(r.field);
}

CommandResult Answers(CommandRequest& rq) { return Echo(RecordRun(rq).field); }

CommandResult Refuses(CommandRequest& rq) {
  RecordRun(rq);
  return cust_error::Fail(cust_error::Error::Plain("refused"));
}

// Serves a test command with `body`, run as `on` says, twice over `wire`; returns the replies.
std::vector<uint8_t> ServeTwice(CommandBodyFn body, RunOn on, const std::vector<uint8_t>& wire) {
  FakeStream s(wire);
  BufReaderT reader(s);
  BufferT buffer;
  CommandContext ctx{reader,           s, buffer, nullptr, users::AccountHoldT(users::Users, {}),
                     s.RemoteAddress()};
  const CommandInfo cmd{90, "Test", RequestKind::kPacket, nullptr, body, on};
  auto serve = [&]() -> asio::awaitable<int> {
    (void)co_await ServeCommand(ctx, cmd);
    // The next request is still where the client put it.
    (void)co_await ServeCommand(ctx, cmd);
    co_return 0;
  };
  testing::RunSync(serve());
  return s.out();
}

TEST(ServeCommandTest, EachBodyRunsWhereItsEntrySaysAndAnswersOnce) {
  const std::thread::id here = std::this_thread::get_id();
  struct Case {
    const char* what;
    CommandBodyFn body;
    RunOn on;
    std::vector<bool> on_network;  // per run of one request
    std::vector<bool> no_wait;
  } cases[] = {
      {"pool", Answers, RunOn::kPool, {false}, {false}},
      {"network", Answers, RunOn::kNetwork, {true}, {false}},
      {"tried inline, answered there", Answers, RunOn::kTryNetwork, {true}, {true}},
      {"tried inline, would wait", WaitsInline, RunOn::kTryNetwork, {true, false}, {true, false}},
  };
  const std::vector<uint8_t> wire = Cat({Packet(I64(7)), Packet(I64(8))});
  for (const Case& c : cases) {
    runs.clear();
    afters = 0;
    EXPECT_EQ(ServeTwice(c.body, c.on, wire), Cat({Data(I64(7)), Data(I64(8))})) << c.what;
    EXPECT_EQ(afters, 2) << c.what;
    const size_t per = c.on_network.size();
    ASSERT_EQ(runs.size(), 2 * per) << c.what;
    for (size_t i = 0; i < runs.size(); ++i) {
      const BodyRun& r = runs[i];
      EXPECT_EQ(r.thread == here, c.on_network[i % per]) << c.what << " run " << i;
      EXPECT_EQ(r.no_wait, c.no_wait[i % per]) << c.what << " run " << i;
      EXPECT_EQ(r.field, i < per ? 7 : 8) << c.what << " run " << i;
    }
  }
}

TEST(ServeCommandTest, AnErrorIsOneErrorPacketAndNoFollowUp) {
  runs.clear();
  afters = 0;
  EXPECT_EQ(ServeTwice(Refuses, RunOn::kTryNetwork, Cat({Packet({}), Packet({})})),
            Cat({ErrorBytes("refused"), ErrorBytes("refused")}));
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_EQ(afters, 0);
}

// A raw row packet: the base id, then bytes the stand-in bodies do not look into.
std::vector<uint8_t> RawPacket(int64_t base_id, size_t tail) {
  std::vector<uint8_t> b = I64(base_id);
  for (size_t i = 0; i < tail; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  return b;
}

// What the raw stand-in bodies saw of their packets, and the thread and scope of what they left.
std::vector<std::vector<uint8_t>> packets;
std::vector<BodyRun> rests;

// Answers the packet's length, like the batch write, after leaving the answer to a rest run.
CommandResult LeavesARest(CommandRequest& rq) {
  packets.emplace_back(rq.packet.begin(), rq.packet.end());
  const int64_t n = static_cast<int64_t>(rq.packet.size());
  rq.rest = CommandRest{RunWhere::kPool, nullptr, [n]() -> CommandResult {
                          rests.push_back(BodyRun{std::this_thread::get_id(), util::NoWait(), n});
                          return Echo(n);
                        }};
  return cust_error::Fail(cust_error::Error::WouldWait());
}

TEST(ServeCommandTest, ARawRowPacketReachesItsBodyWholeOnceAndWhatItLeavesRunsOnce) {
  const std::thread::id here = std::this_thread::get_id();
  const CommandInfo cmd{91, "TestRaw", RequestKind::kRaw, nullptr, LeavesARest, RunOn::kTryNetwork};
  const std::vector<uint8_t> first = RawPacket(5, 300), second = RawPacket(5, 0);
  // Between them a packet of a base id the connection does not hold: read past, never kept.
  const std::vector<uint8_t> wire = Cat({Packet(first), Packet(RawPacket(6, 40)), Packet(second)});
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    packets.clear();
    rests.clear();
    afters = 0;
    FakeStream s(wire, piece);
    BufReaderT reader(s);
    BufferT buffer;
    buffer.Dbs[5];
    CommandContext ctx{reader,           s, buffer, nullptr, users::AccountHoldT(users::Users, {}),
                       s.RemoteAddress()};
    auto serve = [&]() -> asio::awaitable<int> {
      for (int i = 0; i < 3; ++i) (void)co_await ServeCommand(ctx, cmd);
      co_return 0;
    };
    testing::RunSync(serve());
    EXPECT_EQ(s.out(), Cat({Data(I64(static_cast<int64_t>(first.size()))),
                            ErrorBytes("#10008 base id not found"), Data(I64(8))}));
    EXPECT_EQ(packets, (std::vector<std::vector<uint8_t>>{first, second}));
    ASSERT_EQ(rests.size(), 2u);
    for (const BodyRun& r : rests) {
      EXPECT_NE(r.thread, here);
      EXPECT_FALSE(r.no_wait);
    }
    EXPECT_EQ(afters, 2);
  }
}

TEST(ServeCommandTest, EveryCommandIsABodyServedByTheCommandLayer) {
  for (int code = 1; code < 256; ++code) {
    const CommandInfo* cmd = FindCommand(static_cast<uint8_t>(code));
    if (cmd) {
      EXPECT_NE(cmd->body, nullptr) << cmd->name;
    }
  }
}

std::atomic<bool> writer_done{false};
bool body_saw_writer_done = false;

CommandResult NotesTheWriter(CommandRequest&) {
  body_saw_writer_done = writer_done.load();
  return CommandReply::Ack();
}

CommandResult AnswersTheLength(CommandRequest& rq) {
  return Echo(static_cast<int64_t>(rq.packet.size()));
}

TEST(ServeCommandTest, TheBaseIdWaitHoldsTheBodyUntilTheQueueWriterLetsGo) {
  const CommandInfo cmd{
      92,           "TestClose",       RequestKind::kPacket, nullptr, NotesTheWriter,
      RunOn::kPool, Wait::kQueueWriter};
  FakeStream s(Packet(I64(5)));
  BufReaderT reader(s);
  BufferT buffer;
  const std::shared_ptr<std::atomic<int64_t>> use = buffer.Dbs[5].use;
  use->store(1);
  CommandContext ctx{reader,           s, buffer, nullptr, users::AccountHoldT(users::Users, {}),
                     s.RemoteAddress()};
  writer_done = false;
  body_saw_writer_done = false;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    writer_done = true;
    use->store(0);
  });
  auto serve = [&]() -> asio::awaitable<int> {
    (void)co_await ServeCommand(ctx, cmd);
    co_return 0;
  };
  testing::RunSync(serve());
  writer.join();
  EXPECT_TRUE(body_saw_writer_done);
  EXPECT_EQ(s.out(), std::vector<uint8_t>{0x00});
}

TEST(ServeCommandTest, AQueuedPacketIsAnsweredFirstThenWaitsForRoomInTheQueue) {
  asio::io_context io;
  const CommandInfo cmd{93,
                        "TestQueued",
                        RequestKind::kRaw,
                        nullptr,
                        AnswersTheLength,
                        RunOn::kNetwork,
                        Wait::kQueueRoom};
  const std::vector<uint8_t> packet = RawPacket(5, 20);
  FakeStream s(Packet(packet));
  BufReaderT reader(s);
  BufferT buffer;
  buffer.Dbs[5];
  buffer.queue = std::make_shared<WriteQueueT>(io.get_executor(), 1);
  CommandContext ctx{reader,           s, buffer, nullptr, users::AccountHoldT(users::Users, {}),
                     s.RemoteAddress()};
  bool served = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await buffer.queue->Push(TakePack());  // the queue is full
        (void)co_await ServeCommand(ctx, cmd);
        served = true;
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(s.out(), Data(I64(static_cast<int64_t>(packet.size()))));
  EXPECT_FALSE(served);  // waits for room: no further command is read meanwhile
  auto pop = [&]() -> asio::awaitable<PackPtr> { co_return co_await buffer.queue->Pop(); };
  std::vector<PackPtr> popped;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { popped.push_back(co_await pop()); }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(served);
  ASSERT_EQ(buffer.queue->Size(), 1u);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { popped.push_back(co_await pop()); }, asio::detached);
  io.restart();
  io.poll();
  ASSERT_EQ(popped.size(), 2u);
  EXPECT_EQ(popped[1]->Pack, packet);
  EXPECT_EQ(popped[1]->Len, static_cast<int32_t>(packet.size()));
  for (PackPtr& p : popped) ReturnPack(std::move(p));
}

}  // namespace
}  // namespace korvald::tcp_clien_api
