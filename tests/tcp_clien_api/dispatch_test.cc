// The dispatcher: permission refusals consume their request, unknown codes, commands not served
// by this build, and the account commands, each followed by a command that must still be read
// from the right place.
#include <gtest/gtest.h>

#include "cust_error/catalogue.h"
#include "tcp_clien_api/accounts.h"
#include "tcp_clien_api/dispatcher.h"
#include "tcp_clien_api/fake_stream.h"
#include "tcp_clien_api/serve.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Cat;
using testing::Cmd;
using testing::ErrorBytes;
using testing::FakeStream;
using testing::Packet;
using testing::PutText;
using testing::Serve;
using testing::Text;

// Code 35 with an empty ring: 0x00, length 8, the count 0.
const std::vector<uint8_t> kNoErrors{0x00, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kDenied = ErrorBytes("#13006 permission denied");

class DispatchTest : public testing::AccountsFixture {
 protected:
  void SetUp() override {
    users::UserT admin = testing::MakeAccount("admin", "pw");
    admin.Permission.CreateUser = true;
    admin.Permission.DeleteUser = true;
    admin.Permission.CreateSeries = true;
    users::UserT plain = testing::MakeAccount("plain", "pw");
    plain.ID = 2;
    LoadAccounts({admin, plain});
  }
};

TEST_F(DispatchTest, FlaggedCommandsWithoutTheFlagAreRefusedAndConsumed) {
  std::vector<uint8_t> junk(5000, 0x23);  // payload bytes that look like command codes
  for (uint8_t code : {uint8_t{1}, uint8_t{5}, uint8_t{6}, uint8_t{8}, uint8_t{9}, uint8_t{10},
                       uint8_t{15}, uint8_t{16}, uint8_t{17}, uint8_t{20}, uint8_t{26}, uint8_t{27},
                       uint8_t{28}, uint8_t{29}, uint8_t{32}, uint8_t{36}}) {
    EXPECT_EQ(Serve(Cat({Cmd(code, junk), {35}}), "plain", 100), Cat({kDenied, kNoErrors}))
        << int(code);
  }
  // An account that no longer exists has no flags.
  EXPECT_EQ(Serve(Cat({Cmd(15, junk), {35}}), "ghost"), Cat({kDenied, kNoErrors}));
}

TEST_F(DispatchTest, UnknownAndUnservedCodes) {
  std::vector<uint8_t> unknown = ErrorBytes("unknown packet");
  EXPECT_EQ(Serve({37, 35}, "plain", 1), Cat({unknown, kNoErrors}));
  EXPECT_EQ(Serve({200, 35}, "plain", 1), Cat({unknown, kNoErrors}));
  // Unknown: what was already buffered is dropped with it.
  EXPECT_EQ(Serve({39, 35, 35}, "plain"), unknown);
  // Served codes consume their whole request, even one they refuse.
  std::vector<uint8_t> bad_base = ErrorBytes("#10010 incorrect base name");
  EXPECT_EQ(Serve(Cat({Cmd(40, {1, 2, 3}), Cmd(46, {}), Cmd(43, {9}), {35}}), "admin"),
            Cat({bad_base, bad_base, bad_base, kNoErrors}));
  // A bad length: no reply, and the loop reads on from where the stream stands.
  EXPECT_EQ(Serve({3, 0x80, 0, 0, 0, 35}, "plain"), kNoErrors);
  // Code 0 ends the loop: nothing after it is read.
  EXPECT_EQ(Serve({0, 35}, "plain"), std::vector<uint8_t>{});
}

TEST_F(DispatchTest, AccountCommands) {
  std::vector<uint8_t> create = Cat(
      {Text("Carol"), Text("pw3"), Text("Carol C."), {0}, {1, 0, 0, 0, 0, 1}, Text("10.1.1.1")});
  std::vector<uint8_t> out = Serve(Cat({Cmd(15, create), Cmd(15, Cat({Text("CAROL"), Text("x")})),
                                        Cmd(14, Text("carol")), Cmd(14, Text("Nobody"))}),
                                   "admin");
  std::vector<uint8_t> record =
      Cat({Text("carol"), Text("Carol C."), {0, 1, 0, 0, 0, 0, 1}, Text("10.1.1.1")});
  std::vector<uint8_t> info{0x00};
  testing::PutLen(info, static_cast<uint32_t>(record.size()));
  EXPECT_EQ(out, Cat({{0x00}, ErrorBytes("bad login"), info, record, ErrorBytes("Nobody")}));
  auto carol = users::Users.Get("carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->Password, users::PasswordHash("pw3", carol->Salt));
  EXPECT_GE(carol->ID, 1u);

  // Rename: the old login is gone, the new one holds the account with its salt kept.
  out =
      Serve(Cat({Cmd(17, Cat({Text("carol"), Text("carol"), Text("p")})),
                 Cmd(17, Cat({Text("carol"), Text("Caz"), Text("new")})), Cmd(16, Text("Carol"))}),
            "admin");
  EXPECT_EQ(out, Cat({ErrorBytes("bad login"), {0x00}, ErrorBytes("Carol")}));
  EXPECT_FALSE(users::Users.Get("carol"));
  auto caz = users::Users.Get("caz");
  ASSERT_TRUE(caz);
  EXPECT_EQ(caz->Salt, carol->Salt);
  EXPECT_EQ(caz->Password, users::PasswordHash("new", carol->Salt));
  EXPECT_EQ(Serve(Cmd(16, Text("CAZ")), "admin"), std::vector<uint8_t>{0x00});
  EXPECT_FALSE(users::Users.Get("caz"));
}

TEST_F(DispatchTest, PropertyCommands) {
  EXPECT_EQ(Serve(Cmd(19, Text("baseAutoRepair")), "plain"),
            (std::vector<uint8_t>{0x00, 0, 0, 0, 0}));
  EXPECT_EQ(Serve(Cmd(20, Cat({Text("looping")})), "admin"), ErrorBytes("invalid looping type"));
  std::vector<uint8_t> port70000(8);
  port70000[5] = 0x01;
  port70000[6] = 0x11;
  port70000[7] = 0x70;
  EXPECT_EQ(Serve(Cmd(20, Cat({Text("port"), port70000})), "admin"),
            ErrorBytes("#11041 invalid ip port"));
}

}  // namespace
}  // namespace korvald::tcp_clien_api
