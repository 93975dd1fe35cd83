// The property and account commands: what each stores, what its reply carries (never a secret),
// and that a refused request changes nothing it should not.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Velkorn/Config/cfg.h"
#include "base_fs/fault_env.h"
#include "refused_call.h"
#include "users/logins.h"
#include "web_fixture.h"

namespace korvald::web_client_api {
namespace {

using json = nlohmann::ordered_json;
using testing::ExpectRefused;
using testing::RefusedCall;

// Fixture for the property and account commands. It points the configuration at a file in the test
// folder, which starts absent, fixes the web time-out at one minute, and puts back the previous
// configuration after each test.
class PropsUserTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    // The whole configuration is saved before any change, so that TearDown can restore it,
    // configPath included.
    saved_ = config::Cfg.Get();
    config_file_ = (dir_ / "config.db.json").string();
    config::Cfg.Update([&](config::CfgValuesT& v) {
      v.configPath = config_file_;
      // The text form and the parsed duration are set together. The time-out test later checks
      // that both keep these values after a refused update.
      v.WebClientApi.Timeout = "1m";
      v.WebClientApi.DTimeout = std::chrono::minutes(1);
    });
  }
  void TearDown() override {
    config::Cfg.Reset(saved_);
    WebFixture::TearDown();
  }

  // The configuration file as written, or null when there is none.
  json ConfigFile() const {
    std::ifstream in(config_file_);
    // With no file this returns null, which the failure tests use to prove nothing was written.
    // Text that is not JSON makes json::parse throw.
    if (!in) return nullptr;
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }

  // Adds an account with the password "secret" and any extra fields, expects success and returns
  // the reply's parameter. The login is set last, so it overrides any login passed in extra.
  json AddUser(const std::string& login, json extra = json::object()) {
    extra["login"] = login;
    extra["password"] = "secret";
    bool ok = false;
    OutPacketT out = Call("addUser", extra, nullptr, &ok);
    EXPECT_TRUE(ok) << out.Description;
    return out.Param;
  }

  config::CfgValuesT saved_;
  std::string config_file_;
};

TEST_F(PropsUserTest, AddUserStoresLowerLoginAndRepliesWithoutSecrets) {
  json p = AddUser("Bob", {{"name", "Bob B"}, {"permission", {{"create_series", true}}}});
  const json& inst = p.at("UserInst");
  // The login given as Bob is stored and answered in lower case.
  EXPECT_EQ(inst.at("login"), "bob");
  // The reply carries an empty password, never the stored hash.
  EXPECT_EQ(inst.at("password"), "");
  EXPECT_EQ(inst.at("name"), "Bob B");
  EXPECT_EQ(inst.at("permission").at("create_series"), true);
  EXPECT_EQ(inst.at("permission").at("ip"), "*");
  EXPECT_EQ(inst.at("permission").size(), 10u);  // the nine web flags and "ip"

  auto stored = users::Users.Get("bob");
  ASSERT_TRUE(stored);
  EXPECT_EQ(inst.at("id"), stored->ID);
  // The stored password is the salted hash, so the test recomputes it from the stored salt to
  // compare.
  EXPECT_EQ(stored->Password, users::PasswordHash("secret", stored->Salt));
  // Neither the hash nor the salt may appear anywhere in the reply text.
  for (const std::string& secret : {stored->Password, stored->Salt}) {
    EXPECT_EQ(p.dump().find(secret), std::string::npos);
  }
  // Every account is listed by login, in the same form.
  OutPacketT list = Call("getUserList", nullptr);
  // Three accounts in all: bob plus the two that were there before the test.
  EXPECT_EQ(list.Param.at("UserList").size(), 3u);
  EXPECT_EQ(list.Param.at("UserList").at("bob"), inst);
  // getUser lowers the login as well, so BOB finds bob and answers the same object.
  EXPECT_EQ(Call("getUser", {{"login", "BOB"}}).Param.at("UserInst"), inst);

  OutPacketT again = Call("addUser", {{"login", "BOB"}, {"password", ""}});
  // Adding BOB again is refused as a bad login, 13001, although it differs from bob only in case.
  EXPECT_EQ(again.Code, 13001);
  EXPECT_EQ(again.Description, "#13001 bad login");
}

TEST_F(PropsUserTest, AddUserPermissionForms) {
  // No "permission": every flag false and no address note; an object: "ip" defaults to "*".
  EXPECT_EQ(AddUser("a").at("UserInst").at("permission").at("ip"), "");
  EXPECT_EQ(AddUser("b", {{"permission", json::object()}}).at("UserInst").at("permission").at("ip"),
            "*");
  // Given flags are taken, unnamed ones stay false, and the given ip replaces the default "*".
  json c = AddUser("c", {{"permission", {{"delete_backup", true}, {"ip", "10.0.0.1"}}}});
  auto u = users::Users.Get("c");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Permission.DeleteBackup);
  EXPECT_FALSE(u->Permission.CreateUser);
  EXPECT_EQ(u->Permission.Ip, "10.0.0.1");
  // Each new account takes the next ID.
  EXPECT_EQ(users::Users.Get("b")->ID + 1, u->ID);
}

// Every refused call must answer its code and leave the set of logins exactly as it was before the
// loop.
TEST_F(PropsUserTest, RefusedRequestsCreateNothing) {
  // The codes follow the cases: a parameter that is not an object gives 11001, and a login of the
  // wrong type gives 11013. An unknown login gives 13000 for getUser and updateUser, but 11013 for
  // removeUser. A missing password gives 13007, a missing UserInst 13009, and a flag or ip of the
  // wrong type 13006.
  const RefusedCall cases[] = {
      {"addUser", json::array(), 11001},
      {"addUser", {{"login", 5}, {"password", "x"}}, 11013},
      {"addUser", {{"login", ""}, {"password", "x"}}, 13003},
      {"addUser", {{"login", "dan"}}, 13007},
      {"addUser",
       {{"login", "dan"}, {"password", "x"}, {"permission", {{"create_user", "yes"}}}},
       13006},
      {"addUser", {{"login", "dan"}, {"password", "x"}, {"permission", {{"ip", 1}}}}, 13006},
      {"getUser", "dan", 11001},
      {"getUser", {{"login", 1}}, 11013},
      {"getUser", {{"login", "dan"}}, 13000},
      {"updateUser", {{"login", "dan"}, {"UserInst", json::object()}}, 13000},
      {"updateUser", {{"login", "plain"}}, 13009},
      {"updateUser", {{"login", "plain"}, {"UserInst", {{"login", ""}}}}, 13003},
      {"updateUser", {{"login", "plain"}, {"UserInst", {{"login", "ADMIN"}}}}, 13001},
      {"updateUser",
       {{"login", "plain"}, {"UserInst", {{"name", "x"}, {"permission", {{"delete_user", 1}}}}}},
       13006},
      {"removeUser", {{"login", "dan"}}, 11013},
      {"removeUser", {{"login", true}}, 11013},
  };
  const auto before = users::Users.GetLogins();
  for (const RefusedCall& c : cases) {
    bool ok = true;
    OutPacketT out = Call(c.cmd, c.p, nullptr, &ok);
    ExpectRefused(c, out, ok);
  }
  EXPECT_EQ(users::Users.GetLogins(), before);
}

TEST_F(PropsUserTest, UpdateUserRenamesAndKeepsWhatIsNotNamed) {
  AddUser("bob", {{"permission", {{"create_base", true}}}});
  // A copy taken before the updates, to compare the hash, salt, ID and flags against later.
  const users::UserT bob = *users::Users.Get("bob");

  // Only a name: login, password hash and flags stay.
  OutPacketT named = Call("updateUser", {{"login", "Bob"}, {"UserInst", {{"name", "Robert"}}}});
  ASSERT_EQ(named.Code, 0) << named.Description;
  // After renaming only the name, the account is still stored under bob.
  auto after = users::Users.Get("bob");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, "Robert");
  EXPECT_EQ(after->Password, bob.Password);
  EXPECT_EQ(after->Permission, bob.Permission);

  // A rename with a new password: the same ID and salt under the new login, the old one gone.
  OutPacketT renamed =
      Call("updateUser",
           {{"login", "bob"},
            {"UserInst",
             {{"login", "Carol"}, {"password", "new"}, {"permission", {{"create_base", false}}}}}});
  ASSERT_EQ(renamed.Code, 0) << renamed.Description;
  // The new login is lowered, as on add, and the reply again hides the password.
  EXPECT_EQ(renamed.Param.at("UserInst").at("login"), "carol");
  EXPECT_EQ(renamed.Param.at("UserInst").at("password"), "");
  // The old login no longer resolves.
  EXPECT_EQ(Call("getUser", {{"login", "bob"}}).Code, 13000);
  auto carol = users::Users.Get("carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->ID, bob.ID);
  // The salt is kept across the rename, so the new hash is computed with the old salt.
  EXPECT_EQ(carol->Salt, bob.Salt);
  EXPECT_EQ(carol->Password, users::PasswordHash("new", bob.Salt));
  EXPECT_FALSE(carol->Permission.CreateBase);

  // Naming its own login is no conflict.
  EXPECT_EQ(Call("updateUser", {{"login", "carol"}, {"UserInst", {{"login", "CAROL"}}}}).Code, 0);
}

// An account of ID 0 is protected. Update answers 13013 and remove answers 13004, and the stored
// account stays equal to what it was.
TEST_F(PropsUserTest, TheAccountOfIdZeroCannotBeChangedOrRemoved) {
  users::UserT root = korvald::testing::MakeAccount("root", "pw");
  root.ID = 0;
  // Set places the account directly, with its ID of 0.
  ASSERT_TRUE(users::Users.Set(root));
  const users::UserT stored = *users::Users.Get("root");
  EXPECT_EQ(Call("updateUser", {{"login", "root"}, {"UserInst", {{"name", "x"}}}}).Code, 13013);
  EXPECT_EQ(Call("removeUser", {{"login", "root"}}).Code, 13004);
  EXPECT_EQ(users::Users.Get("root").value(), stored);

  // Removing another account works with any case of login, and the reply names the lowered login.
  OutPacketT removed = Call("removeUser", {{"login", "PLAIN"}});
  ASSERT_EQ(removed.Code, 0) << removed.Description;
  EXPECT_EQ(removed.Param, json({{"login", "plain"}}));
  EXPECT_FALSE(users::Users.Get("plain"));
}

// The reply echoes the request as given, unknown key included, while the values in force can
// differ from it.
TEST_F(PropsUserTest, UpdatePropsAppliesSavesAndRepliesWithTheRequest) {
  json inst = {{"read_cache_size", 5},
               {"base_auto_repair", true},
               {"looping", {{"type", 2}, {"lt", "30d"}}},
               {"no_such_property", "ignored"}};
  bool ok = false;
  OutPacketT out = Call("updateProps", {{"PropsInst", inst}}, nullptr, &ok);
  ASSERT_TRUE(ok) << out.Description;
  EXPECT_EQ(out.Param, json({{"PropsInst", inst}}));
  config::CfgValuesT v = config::Cfg.Get();
  // The 5 asked for is in force as 100, and the file holds 100 too.
  EXPECT_EQ(v.ReadCacheSize, 100);
  EXPECT_TRUE(v.BaseAutoRepair);
  EXPECT_EQ(v.Looping.Type, 2);
  // The lt of 30d is read as 30 × 24 = 720 hours.
  EXPECT_EQ(v.Looping.LifeTime, std::chrono::hours(720));
  json file = ConfigFile();
  ASSERT_FALSE(file.is_null());
  EXPECT_EQ(file.at("read_cache_size"), 100);

  // A request with nothing the table knows still writes the file.
  std::filesystem::remove(config_file_);
  // The file was removed just above, so its presence afterwards proves this call wrote it.
  EXPECT_EQ(Call("updateProps", {{"PropsInst", {{"other", 1}}}}).Code, 0);
  EXPECT_FALSE(ConfigFile().is_null());
}

// Each case must be refused with its code and an empty object as parameter. The configuration must
// stay unchanged and no file may be written.
TEST_F(PropsUserTest, UpdatePropsFailures) {
  struct Case {
    json p;
    int64_t code;
  };
  // Codes by property: 11040 address (also inside web_client_api), 11041 port, 11042 db_path,
  // 11043 cpu, 11044 read_cache_size, 11045 looping type (missing or 4), 11046 looping lt, 11047
  // PropsInst not an object, 11048 base_auto_repair.
  const Case cases[] = {
      {json::array(), 11001},
      {{{"PropsInst", 1}}, 11047},
      {{{"PropsInst", {{"port", 70000}}}}, 11041},
      {{{"PropsInst", {{"port", "7000"}}}}, 11041},
      {{{"PropsInst", {{"port", 1e300}}}}, 11041},  // beyond the 64-bit range
      {{{"PropsInst", {{"port", -1}}}}, 11041},
      {{{"PropsInst", {{"address", "999.1.1.1"}}}}, 11040},
      {{{"PropsInst", {{"cpu", "4"}}}}, 11043},
      {{{"PropsInst", {{"db_path", 1}}}}, 11042},
      {{{"PropsInst", {{"db_path", "/etc/korvald"}}}}, 11042},  // a reserved system folder
      {{{"PropsInst", {{"read_cache_size", true}}}}, 11044},
      {{{"PropsInst", {{"base_auto_repair", 1}}}}, 11048},
      {{{"PropsInst", {{"looping", {{"lt", "1h"}}}}}}, 11045},
      {{{"PropsInst", {{"looping", {{"type", 4}, {"lt", "1h"}}}}}}, 11045},
      {{{"PropsInst", {{"looping", {{"type", 2}, {"lt", 5}}}}}}, 11046},
      {{{"PropsInst", {{"looping", {{"type", 2}, {"lt", "soon"}}}}}}, 11046},
      {{{"PropsInst", {{"web_client_api", {{"address", "nowhere"}}}}}}, 11040},
  };
  const config::CfgValuesT before = config::Cfg.Get();
  for (const Case& c : cases) {
    bool ok = true;
    OutPacketT out = Call("updateProps", c.p, nullptr, &ok);
    EXPECT_FALSE(ok) << c.p.dump();
    EXPECT_EQ(out.Code, c.code) << c.p.dump();
    EXPECT_EQ(out.Param, json::object()) << c.p.dump();
  }
  // Whole values are compared, so any field changed by a partly applied request would show.
  EXPECT_EQ(config::Cfg.Get(), before);
  EXPECT_TRUE(ConfigFile().is_null());

  // A key refused after one that was taken changes nothing either.
  EXPECT_EQ(Call("updateProps", {{"PropsInst", {{"port", 7000}, {"read_cache_size", "x"}}}}).Code,
            11044);
  // The port 7000 came before the refused key, yet it is not in force, and the file is still
  // absent.
  EXPECT_EQ(config::Cfg.Get(), before);
  EXPECT_TRUE(ConfigFile().is_null());
}

// Each step of the save failing in turn: the command answers the error, and what is in force is
// what the file holds. (A failed save used to be answered as a success, and the change was gone
// at the next start.)
TEST_F(PropsUserTest, UpdatePropsThatCannotBeSavedIsTakenBack) {
  // A first save, so that a file exists to compare each failed round against.
  ASSERT_EQ(Call("updateProps", {{"PropsInst", {{"port", 7001}}}}).Code, 0);
  const json stored = ConfigFile();
  const config::CfgValuesT before = config::Cfg.Get();
  const json inst = {{"read_cache_size", 500},
                     {"base_auto_repair", !before.BaseAutoRepair},
                     {"web_client_api", {{"port", 8081}, {"timeout", "2m"}}}};
  // Each round sets the fault to start at step n, makes the call, and heals the fault before
  // checking. The first round that succeeds ends the loop, and round 0 must fail.
  base_fs::FaultEnv fault;
  config::Cfg.TEST_SetEnv(&fault);
  bool saved = false;
  // At most 20 rounds; if none succeeds, saved stays false and the assertion below fails.
  for (int64_t n = 0; n < 20 && !saved; ++n) {
    SCOPED_TRACE("failing from step " + std::to_string(n));
    fault.FailFrom(n);
    bool ok = false;
    OutPacketT out = Call("updateProps", {{"PropsInst", inst}}, nullptr, &ok);
    fault.Heal();
    if (ok) {
      EXPECT_GT(n, 0);
      saved = true;
      break;
    }
    // A failure is answered with code -1 and the fault's own text. Both the values in force and
    // the file must be as they were before the call.
    EXPECT_EQ(out.Code, -1);
    EXPECT_EQ(out.Description, "injected fault");
    EXPECT_EQ(config::Cfg.Get(), before);
    EXPECT_EQ(ConfigFile(), stored);
  }
  // The fault environment is detached before the assertion, so a failing ASSERT cannot leave it
  // set.
  config::Cfg.TEST_SetEnv(nullptr);
  ASSERT_TRUE(saved);
  // The round that succeeded applied every key, both in force and in the file.
  EXPECT_EQ(config::Cfg.ReadCacheSize(), 500);
  EXPECT_EQ(config::Cfg.WebClientApi().Port, 8081);
  EXPECT_EQ(ConfigFile().at("read_cache_size"), 500);
  EXPECT_EQ(ConfigFile().at("web_client_api").at("port"), 8081);
}

// A time-out text that does not parse refuses the whole web_client_api object. The port given with
// it is not applied, and Timeout and DTimeout keep their one-minute values.
TEST_F(PropsUserTest, WebClientApiTimeoutThatDoesNotParseKeepsTheOldOne) {
  OutPacketT bad = Call(
      "updateProps", {{"PropsInst", {{"web_client_api", {{"port", 8080}, {"timeout", "soon"}}}}}});
  EXPECT_EQ(bad.Code, -1);
  // The answer is -1 with the duration parser's message, which quotes the rejected text.
  EXPECT_EQ(bad.Description, "time: invalid duration \"soon\"");
  config::WebClientApiT web = config::Cfg.WebClientApi();
  EXPECT_NE(web.Port, 8080);  // refused with the time-out
  EXPECT_EQ(web.Timeout, "1m");
  EXPECT_EQ(web.DTimeout, std::chrono::minutes(1));

  ASSERT_EQ(Call("updateProps",
                 {{"PropsInst", {{"web_client_api", {{"enable", true}, {"timeout", "2d"}}}}}})
                .Code,
            0);
  web = config::Cfg.WebClientApi();
  EXPECT_TRUE(web.Enable);
  // The time-out 2d is read as 2 × 24 = 48 hours, and the file keeps the text as it was given.
  EXPECT_EQ(web.DTimeout, std::chrono::hours(48));
  EXPECT_EQ(ConfigFile().at("web_client_api").at("timeout"), "2d");
}

}  // namespace
}  // namespace korvald::web_client_api
