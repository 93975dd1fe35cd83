// Command bodies called directly, without a socket: refusals are results (answered where the body
// runs, never passed on as a would-wait), and the single-row add run without waiting stores only
// what needs neither a wait nor the disk, changing nothing when it answers would-wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/serve.h"
#include "tcp_clien_api/write_fixture.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Bytes;
using testing::I64;
using testing::Join;
using testing::kBase;
using testing::StoredTimes;

CommandResult Call(CommandBodyFn body, const Bytes& request, BufferT& conn, bool no_wait) {
  lintra::LintraT fields(request);
  const users::UserT user;
  const std::string remote = "127.0.0.1:5000";
  const std::shared_ptr<StackT> ring = std::make_shared<StackT>();
  CommandRequest rq{fields, conn, user, remote, ring, velkorn::ReadClock::now(), {}};
  util::NoWaitScope scope(no_wait);
  return body(rq);
}

std::string Refusal(const CommandResult& r) { return r ? "(answered)" : r.error().Message(); }
std::string Msg(const cust_error::PrjError& e) { return e.Error(); }

TEST(CommandBodiesTest, RefusalsAreAnsweredWhereTheBodyRuns) {
  struct Case {
    const char* what;
    CommandBodyFn body;
    Bytes request;
    std::string error;
  } cases[] = {
      {"add row, unknown base id", body::DataAddRow, I64(9), Msg(cust_error::BaseIdNotFound)},
      {"last value, no base id", body::DataGetLastValue, {}, Msg(cust_error::BaseIdNotFound)},
      {"aggregates, unknown base id", body::DataMathFunc, I64(9), Msg(cust_error::BaseIdNotFound)},
      {"open, no name", body::BaseOpen, I64(1), Msg(cust_error::BaseIncorrectName)},
      {"series create, no base", body::SeriesCreate, {}, Msg(cust_error::BaseIncorrectName)},
      {"group add, no name", body::GroupAdd, testing::Text("plant"),
       Msg(cust_error::GroupInvalidName)},
      {"property change, no type", body::PropsSet, testing::Text("looping"),
       "invalid looping type"},
      {"account, no login", body::UserGetInfo, {}, "incorrect login"},
  };
  for (const Case& c : cases) {
    for (bool no_wait : {true, false}) {
      BufferT conn;
      EXPECT_EQ(Refusal(Call(c.body, c.request, conn, no_wait)), c.error)
          << c.what << (no_wait ? ", tried inline" : "");
    }
  }
}

class AddRowBodyTest : public testing::WriteFixture {
 protected:
  std::string Add(int64_t time, bool no_wait) {
    Bytes request = Join({I64(kBase), I64(1), {0}, I64(time), I64(time * 10), {0, 0, 0, 0}});
    CommandResult r = Call(body::DataAddRow, request, *conn_.buffer, no_wait);
    if (!r) return r.error().IsWouldWait() ? "would wait" : r.error().Message();
    return r->data ? "data" : "ack";
  }
};

TEST_F(AddRowBodyTest, InlineRunStoresOnlyPlainAppends) {
  struct Step {
    int64_t time;
    bool no_wait;
    const char* answer;
    std::vector<int64_t> stored;
  } steps[] = {
      // The series' first row places its block: not without the pool.
      {100, true, "would wait", {}},
      {100, false, "ack", {100}},
      {200, true, "ack", {100, 200}},
      // A row before the newest is an insert.
      {150, true, "would wait", {100, 200}},
      {150, false, "ack", {100, 150, 200}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Add(s.time, s.no_wait), s.answer) << s.time << (s.no_wait ? " inline" : " pooled");
    EXPECT_EQ(StoredTimes(*db_, 1), s.stored) << s.time;
  }
}

}  // namespace
}  // namespace korvald::tcp_clien_api
