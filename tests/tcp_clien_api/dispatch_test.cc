// The dispatcher: permission refusals consume their request, unknown codes and the account
// commands, each followed by a command that must still be read from the right place.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cust_error/catalogue.h"
#include "tcp_clien_api/accounts.h"
#include "tcp_clien_api/commands.h"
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

bool StartsWith(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// The permission each changing command needs, as a client meets it; every other command is
// open to any logged-in account.
struct FlagCase {
  const char* login;  // an account holding this flag alone
  bool users::PermissionT::*flag;
  std::vector<uint8_t> codes;
};
const FlagCase kFlagged[] = {
    {"bases", &users::PermissionT::CreateBase, {BaseCreate, BaseUpdate, BaseRepair}},
    {"unbases", &users::PermissionT::DeleteBase, {BaseRemove}},
    {"writer",
     &users::PermissionT::CreateSeries,
     {SeriesCreate, SeriesUpdate, DataAddRow, DataAddRowCache, DataAddRows}},
    {"deleter", &users::PermissionT::DeleteSeries, {SeriesRemove, DataDeleteRow, DataDeleteRows}},
    {"users", &users::PermissionT::CreateUser, {UserCreate, UserUpdate, PropsSet}},
    {"unusers", &users::PermissionT::DeleteUser, {UserRemove}},
};

class DispatchTest : public testing::AccountsFixture {
 protected:
  void SetUp() override {
    users::UserT admin = testing::MakeAccount("admin", "pw");
    admin.Permission.CreateUser = true;
    admin.Permission.DeleteUser = true;
    admin.Permission.CreateSeries = true;
    users::UserT plain = testing::MakeAccount("plain", "pw");
    plain.ID = 2;
    std::vector<users::UserT> accounts{admin, plain};
    for (const FlagCase& f : kFlagged) {
      users::UserT u = testing::MakeAccount(f.login, "pw");
      u.ID = accounts.size() + 1;
      u.Permission.*f.flag = true;
      accounts.push_back(u);
    }
    LoadAccounts(accounts);
  }
};

TEST_F(DispatchTest, EachFlagOpensItsCommandsAndRefusalsAreConsumed) {
  std::vector<uint8_t> junk(5000, 0x23);  // payload bytes that look like command codes
  // Whether `login` is refused `code`. A refused request is consumed whole: code 35 after it is
  // read where the client put it.
  const auto refused = [&](uint8_t code, const std::string& login) {
    std::vector<uint8_t> out = Serve(Cat({Cmd(code, junk), {35}}), login, 100);
    if (!StartsWith(out, kDenied)) return false;
    EXPECT_EQ(out, Cat({kDenied, kNoErrors})) << "code " << int(code) << " as " << login;
    return true;
  };
  std::set<uint8_t> flagged;
  for (const FlagCase& f : kFlagged) {
    for (uint8_t code : f.codes) {
      flagged.insert(code);
      EXPECT_TRUE(refused(code, "plain")) << int(code);
      // An account that no longer exists is refused everything, and its connection ends.
      EXPECT_EQ(Serve(Cat({Cmd(code, junk), {35}}), "ghost", 100), kDenied) << int(code);
      for (const FlagCase& other : kFlagged) {
        EXPECT_EQ(refused(code, other.login), other.flag != f.flag)
            << "code " << int(code) << " as " << other.login;
      }
    }
  }
  // Every other command is served to an account without flags.
  for (int code = 1; code < 256; ++code) {
    const CommandInfo* cmd = FindCommand(static_cast<uint8_t>(code));
    if (!cmd || flagged.count(cmd->code)) continue;
    std::vector<uint8_t> request{cmd->code};
    if (cmd->request != RequestKind::kNone) request = Cmd(cmd->code, {});
    EXPECT_FALSE(StartsWith(Serve(request, "plain"), kDenied)) << "code " << code;
  }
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

// Requests that wait in the read buffer behind a change of the connection's own account: the
// first one after the change is refused and the connection ends, the buffered fast path (13, 35)
// included. Here the account renames itself.
TEST_F(DispatchTest, NothingIsServedAfterTheAccountChanges) {
  const std::vector<uint8_t> rename =
      Cat({Text("admin"), Text("admin2"), Text("pw"), Text(""), {0, 1, 1, 0, 0, 1, 0}, Text("")});
  EXPECT_EQ(Serve(Cat({Cmd(17, rename), {13}, {35}, {35}}), "admin"), Cat({{0x00}, kDenied}));
  // Its new login is another connection's business.
  EXPECT_EQ(Serve({35}, "admin2"), kNoErrors);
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
