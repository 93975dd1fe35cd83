// Parked sessions expire after the time-out and release each base they hold exactly once.
#include "tcp_clien_api/sessions.h"

#include <gtest/gtest.h>

namespace korvald::tcp_clien_api {
namespace {

class CountingRegistry : public BaseRegistryI {
 public:
  cust_error::Result<EnginePtr> Connect(const std::string&) override {
    ++connects;
    return EnginePtr{};
  }
  cust_error::Status Disconnect(const std::string&, cust_error::Status*) override {
    ++disconnects;
    return {};
  }
  int connects = 0;
  int disconnects = 0;
};

TEST(SessionsTest, ExpiredSessionReleasesEachBaseOnce) {
  auto reg = std::make_shared<CountingRegistry>();
  DBsT dbs;
  dbs.SetRegistry(reg);
  // Two holders of base "b": a live connection and the session that is parked below.
  auto key = dbs.Connect("b");
  ASSERT_TRUE(key);
  ASSERT_TRUE(dbs.Connect("b"));
  EXPECT_EQ(dbs.TEST_Count(*key), 2);

  SessionsT sessions;
  auto sk = sessions.NewLiveKey();
  ASSERT_TRUE(sk);
  SessionT s;
  s.Ip = "127.0.0.1";
  s.Dbs[5] = dbPair{nullptr, *key, "b"};
  s.Dbs[6] = dbPair{nullptr, *key, "b"};  // a second id of the same base: the same holding
  auto dropped = std::chrono::system_clock::now();
  s.DropTime = dropped;
  sessions.Park(*sk, s);
  EXPECT_FALSE(sessions.TEST_IsLive(*sk));

  sessions.Sweep(dropped + kTimeOut, dbs);  // not yet older than the time-out
  EXPECT_TRUE(sessions.TEST_IsParked(*sk));
  sessions.Sweep(dropped + kTimeOut + std::chrono::seconds(2), dbs);
  EXPECT_FALSE(sessions.TEST_IsParked(*sk));
  EXPECT_EQ(dbs.TEST_Count(*key), 1);  // the live connection keeps its holding
  EXPECT_EQ(reg->disconnects, 0);
  ASSERT_TRUE(dbs.Disconnect(*key));
  EXPECT_EQ(reg->disconnects, 1);
  EXPECT_FALSE(dbs.Disconnect(*key));
}

}  // namespace
}  // namespace korvald::tcp_clien_api
