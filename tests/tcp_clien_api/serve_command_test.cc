// ServeCommand with stand-in bodies: where each kind of body runs, the pool run after a
// would-wait answer, and that the client gets exactly one reply either way, with the reply's
// follow-up run only after a reply was written.
#include "tcp_clien_api/serve_command.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "tcp_clien_api/fake_stream.h"
#include "tcp_clien_api/serve.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Cat;
using testing::Data;
using testing::ErrorBytes;
using testing::FakeStream;
using testing::I64;
using testing::Packet;

// What the stand-in bodies saw, one entry per run.
struct BodyRun {
  std::thread::id thread;
  bool no_wait;   // inside a no-wait scope
  int64_t field;  // the request's first field, read afresh by every run
};
std::vector<BodyRun> runs;
int afters = 0;

BodyRun Record(CommandRequest& rq) {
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
  BodyRun r = Record(rq);
  if (r.no_wait) return cust_error::Fail(cust_error::Error::WouldWait());
  return Echo(r.field);
}

CommandResult Answers(CommandRequest& rq) { return Echo(Record(rq).field); }

CommandResult Refuses(CommandRequest& rq) {
  Record(rq);
  return cust_error::Fail(cust_error::Error::Plain("refused"));
}

std::vector<uint8_t> Serve(CommandBodyFn body, RunOn on, const std::vector<uint8_t>& wire) {
  FakeStream s(wire);
  BufReaderT reader(s);
  BufferT buffer;
  CommandContext ctx{reader,           s, buffer, nullptr, users::AccountHoldT(users::Users, {}),
                     s.RemoteAddress()};
  const CommandInfo cmd{90, "Test", RequestKind::kPacket, nullptr, body, on, nullptr};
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
    EXPECT_EQ(Serve(c.body, c.on, wire), Cat({Data(I64(7)), Data(I64(8))})) << c.what;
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
  EXPECT_EQ(Serve(Refuses, RunOn::kTryNetwork, Cat({Packet({}), Packet({})})),
            Cat({ErrorBytes("refused"), ErrorBytes("refused")}));
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_EQ(afters, 0);
}

}  // namespace
}  // namespace korvald::tcp_clien_api
