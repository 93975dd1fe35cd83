// The account registry: the login hash scheme, lookups, changes mirrored into the sealed
// collection, and the start-up load with the legacy file's import.
#include "users/logins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Velkorn/Util/hash.h"
#include "cust_error/catalogue.h"
#include "project/project.h"
#include "testing/test_dir.h"
#include "users/account_hold.h"
#include "users/legacy_udl.h"

namespace korvald::users {
namespace {

namespace fs = std::filesystem;

UserT Account(const std::string& login, const std::string& password, uint64_t id = 1) {
  UserT u;
  u.ID = id;
  u.Login = login;
  u.Name = "name of " + login;
  u.Salt = NewSalt();
  u.Password = PasswordHash(password, u.Salt);
  u.Permission.CreateBase = true;
  u.Permission.Ip = "10.0.0.1";
  return u;
}

class LoginsTest : public ::testing::Test {
 protected:
  std::shared_ptr<zelt::PlenvarT> OpenStore() {
    auto db = zelt::PlenvarT::Open((dir_ / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    EXPECT_TRUE(db.has_value());
    return *db;
  }
  std::string Legacy() const { return (dir_ / "db.udl").string(); }
  // A fresh registry loaded from the store and the legacy file.
  cust_error::Status Reload(LoginsT& reg) { return reg.Load(OpenStore(), Legacy()); }
  size_t StoredDocuments() const {
    fs::path d = dir_ / "cfg/udl";
    if (!fs::exists(d)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), {}));
  }

  testing::TestDir dir_{"logins"};
};

TEST_F(LoginsTest, LoginAnswerIsMd5OfStoredHashAndAddressKey) {
  LoginsT reg;
  ASSERT_TRUE(Reload(reg));
  UserT u = Account("alice", "secret");
  ASSERT_TRUE(reg.Set(u));
  std::string addr_key = util::CreateHash("192.0.2.7");
  std::string good = util::CreateHash(u.Password + addr_key);

  auto ok = reg.ValidateLogin("ALICE", good, addr_key);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Name, "name of alice");

  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string login, answer;
    const cust_error::PrjError& want;
  } cases[] = {
      {"alice", upper, cust_error::IncorrectLoginOrPassword},
      {"alice", util::CreateHash("secret" + addr_key), cust_error::IncorrectLoginOrPassword},
      {"bob", good, cust_error::IncorrectLoginOrPassword},
  };
  for (const Case& c : cases) {
    auto r = reg.ValidateLogin(c.login, c.answer, addr_key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
  }

  u.Disabled = true;
  ASSERT_TRUE(reg.Set(u));
  auto disabled = reg.ValidateLogin("alice", good, addr_key);
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(disabled.error().Is(cust_error::IncorrectUserNotFound));
}

TEST_F(LoginsTest, SaltOfUnknownLoginLooksRealAndIsStable) {
  LoginsT reg;
  ASSERT_TRUE(Reload(reg));
  UserT u = Account("alice", "pw");
  ASSERT_TRUE(reg.Set(u));
  auto real = reg.GetLoginSalt("AlIcE");
  EXPECT_TRUE(real.Err);
  EXPECT_EQ(real.Salt, u.Salt);
  EXPECT_FALSE(reg.Get("AlIcE"));  // Get compares exactly

  auto a = reg.GetLoginSalt("nobody");
  auto b = reg.GetLoginSalt("NOBODY");
  ASSERT_FALSE(a.Err);
  EXPECT_TRUE(a.Err.error().Is(cust_error::IncorrectParamLogin));
  // Asking twice cannot tell an unknown login from a real one: the salt does not change.
  EXPECT_EQ(a.Salt, b.Salt);
  EXPECT_NE(a.Salt, reg.GetLoginSalt("other").Salt);
  ASSERT_EQ(a.Salt.size(), kSaltSize);
  EXPECT_EQ(a.Salt[0], 'f');
  for (int i = 0; i < 20; ++i) {
    std::string s = NewSalt();
    ASSERT_EQ(s.size(), kSaltSize);
    EXPECT_EQ(s[0], 'f');
  }
}

TEST_F(LoginsTest, ChangesReachTheStoreAndSurviveReload) {
  {
    LoginsT reg;
    ASSERT_TRUE(Reload(reg));
    EXPECT_EQ(reg.Count(), 0u);
    EXPECT_EQ(reg.LastID(), 0u);
    auto a = reg.Create(Account("alice", "pw"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ID, 1u);
    auto again = reg.Create(Account("alice", "other"));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(cust_error::IncorrectUserExist));
    auto b = reg.Create(Account("bob", "pw"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ID, 2u);
    EXPECT_TRUE(fs::exists(dir_ / "cfg/udl" / std::to_string(HashLoginOf("alice"))));

    // An update of a held record whose HashLogin was never set stores the true one.
    UserT changed = *a;
    changed.HashLogin = 0;
    changed.Offset = 99;  // the held Offset wins
    changed.Name = "Alice A.";
    ASSERT_TRUE(reg.Set(changed));
    EXPECT_EQ(reg.Get("alice")->Offset, 0);

    UserT renamed = *reg.Get("bob");
    renamed.Login = "robert";
    ASSERT_TRUE(reg.Rename("bob", renamed));
    EXPECT_FALSE(reg.Get("bob"));
    UserT clash = renamed;
    clash.Login = "alice";
    auto refused = reg.Rename("robert", clash);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(cust_error::IncorrectUserExist));

    auto missing = reg.Remove("nobody");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(cust_error::IncorrectUserNotFound));
    EXPECT_EQ(StoredDocuments(), 2u);
  }
  LoginsT reg;
  ASSERT_TRUE(Reload(reg));
  ASSERT_EQ(reg.Count(), 2u);
  EXPECT_EQ(reg.Get("alice")->Name, "Alice A.");
  EXPECT_EQ(reg.Get("alice")->HashLogin, HashLoginOf("alice"));
  EXPECT_EQ(reg.Get("robert")->Permission.Ip, "10.0.0.1");
  EXPECT_EQ(reg.LastID(), 3u);
  ASSERT_TRUE(reg.Remove("robert"));
  EXPECT_EQ(StoredDocuments(), 1u);
}

TEST_F(LoginsTest, LegacyFileIsImportedLowerCasedAndDeleted) {
  UserT a = Account("Admin", "pw", 3);
  a.Token = "tok12";
  UserT b = Account("op", "pw2", 7);
  b.Permission.CreateBackup = true;
  ASSERT_TRUE(legacy::WriteFile(Legacy(), 2, {a, b}, "phrase"));
  {
    // A trailing part shorter than a record is ignored.
    std::ofstream(Legacy(), std::ios::app | std::ios::binary) << std::string(100, 'x');
  }
  LoginsT reg;
  auto st = Reload(reg);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists(Legacy()));
  ASSERT_EQ(reg.Count(), 2u);
  auto admin = reg.Get("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Offset, static_cast<int64_t>(legacy::kHeaderSize));
  EXPECT_EQ(reg.Get("op")->Offset,
            static_cast<int64_t>(legacy::kHeaderSize + legacy::kRecordSizeV2));
  EXPECT_TRUE(reg.Get("op")->Permission.CreateBackup);
  EXPECT_EQ(reg.LastID(), 8u);
  EXPECT_EQ(reg.Version(), 2u);
  // A login written in capitals can log in.
  std::string key = util::CreateHash("127.0.0.1");
  EXPECT_TRUE(reg.ValidateLogin("ADMIN", util::CreateHash(a.Password + key), key));
  EXPECT_TRUE(reg.ValidateToken("tok12"));
  EXPECT_FALSE(reg.ValidateToken(""));

  LoginsT again;
  ASSERT_TRUE(Reload(again));
  EXPECT_EQ(again.Count(), 2u);
}

TEST_F(LoginsTest, LegacyFileFailures) {
  UserT gone = Account("gone", "pw");
  gone.deleted = true;
  struct Case {
    const char* name;
    std::vector<UserT> accounts;
    const cust_error::PrjError* want;  // nullptr: a plain error
  } cases[] = {
      {"only a deleted record", {gone}, &cust_error::MainConfigBroken},
      {"logins equal but for case",
       {Account("Eve", "a"), Account("eve", "b")},
       &cust_error::IncorrectUserExist},
  };
  for (const Case& c : cases) {
    testing::TestDir d{"legacy"};
    std::string path = (d / "db.udl").string();
    ASSERT_TRUE(legacy::WriteFile(path, 1, c.accounts, "p"));
    auto db = zelt::PlenvarT::Open((d / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    LoginsT reg;
    auto st = reg.Load(*db, path);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Message();
    EXPECT_TRUE(fs::exists(path)) << c.name;
  }
  // A record that does not open under the header's pass phrase.
  ASSERT_TRUE(legacy::WriteFile(Legacy(), 1, {Account("x", "y")}, "right"));
  {
    std::fstream f(Legacy(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(16);
    f.put('W');
  }
  LoginsT reg;
  EXPECT_FALSE(Reload(reg));
  EXPECT_TRUE(fs::exists(Legacy()));
}

// An import cut short (some accounts stored, the file still there) is finished by the next
// load: the stored logins are skipped, the rest inserted, and only then is the file deleted.
TEST_F(LoginsTest, InterruptedImportIsFinishedNextStart) {
  UserT a = Account("alice", "1");
  UserT b = Account("bob", "2", 2);
  {
    LoginsT reg;
    ASSERT_TRUE(Reload(reg));
    ASSERT_TRUE(reg.Set(a));  // as a first import would have stored it
  }
  ASSERT_TRUE(legacy::WriteFile(Legacy(), 2, {a, b}, "p"));
  LoginsT reg;
  auto st = Reload(reg);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(reg.Count(), 2u);
  EXPECT_TRUE(reg.Get("bob"));
  EXPECT_EQ(StoredDocuments(), 2u);
  EXPECT_FALSE(fs::exists(Legacy()));
}

// A damaged account document leaves that account out and the others work; a new account of the
// damaged login is not stored over it. When no stored account can be read, the load fails naming
// the document.
TEST_F(LoginsTest, DamagedAccountDocumentLeavesOnlyThatAccountOut) {
  {
    LoginsT reg;
    ASSERT_TRUE(Reload(reg));
    ASSERT_TRUE(reg.Create(Account("alice", "pw", 1)));
    ASSERT_TRUE(reg.Create(Account("bob", "pw", 2)));
  }
  const fs::path bob = dir_ / "cfg/udl" / std::to_string(HashLoginOf("bob"));
  const fs::path alice = dir_ / "cfg/udl" / std::to_string(HashLoginOf("alice"));
  fs::resize_file(bob, fs::file_size(bob) / 2);  // a torn sealed document
  const auto tornSize = fs::file_size(bob);

  LoginsT reg;
  ASSERT_TRUE(Reload(reg));
  EXPECT_EQ(reg.Count(), 1u);
  EXPECT_TRUE(reg.Get("alice"));
  EXPECT_FALSE(reg.Get("bob"));
  EXPECT_FALSE(reg.Create(Account("bob", "new", 5)));
  EXPECT_EQ(fs::file_size(bob), tornSize);

  std::ofstream(alice, std::ios::trunc) << "garbage";
  LoginsT none;
  auto st = Reload(none);
  ASSERT_FALSE(st);
  const std::string text = st.error().Message();
  EXPECT_TRUE(text.rfind(alice.string() + ": ", 0) == 0 || text.rfind(bob.string() + ": ", 0) == 0)
      << text;
}

// A hold follows its account by its ID and the login it logged in with: flags changed meanwhile
// are the ones it sees; a disabled, removed or renamed account ends it, and so does a new account
// given the old login. Each step is checked against the plain model, a lookup of the login that
// compares the ID.
TEST_F(LoginsTest, HoldFollowsTheAccountByItsIdAndLogin) {
  LoginsT reg;
  ASSERT_TRUE(Reload(reg));
  UserT op = Account("op", "pw", 5);
  op.Permission = PermissionT{};
  op.Permission.CreateSeries = true;
  ASSERT_TRUE(reg.Set(op));
  // Another account with the same ID (only a legacy file can give that) is another account.
  ASSERT_TRUE(reg.Set(Account("twin", "pw", 5)));
  AccountHoldT hold(reg, op);
  AccountHoldT twin(reg, *reg.Get("twin"));

  auto model = [&reg](const std::string& login, uint64_t id) {
    auto u = reg.Get(login);
    return u && u->ID == id && !u->Disabled;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool usable;
  } steps[] = {
      {"as logged in", [] {}, true},
      {"a flag added",
       [&] {
         UserT u = *reg.Get("op");
         u.Permission.CreateUser = true;
         ASSERT_TRUE(reg.Set(u));
       },
       true},
      {"disabled",
       [&] {
         UserT u = *reg.Get("op");
         u.Disabled = true;
         ASSERT_TRUE(reg.Set(u));
       },
       false},
      {"enabled again",
       [&] {
         UserT u = *reg.Get("op");
         u.Disabled = false;
         ASSERT_TRUE(reg.Set(u));
       },
       true},
      {"renamed",
       [&] {
         UserT u = *reg.Get("op");
         u.Login = "op2";
         ASSERT_TRUE(reg.Rename("op", u));
       },
       false},
      {"a new account under the old login", [&] { ASSERT_TRUE(reg.Create(Account("op", "pw"))); },
       false},
  };
  for (const Step& s : steps) {
    s.change();
    const UserT* now = hold.Current();
    EXPECT_EQ(now != nullptr, s.usable) << s.what;
    EXPECT_EQ(now != nullptr, model("op", 5)) << s.what;
    if (now) {
      EXPECT_EQ(now->Permission.CreateUser, s.what != std::string("as logged in")) << s.what;
    }
    EXPECT_NE(twin.Current(), nullptr) << s.what;
  }
  // The new account got an ID of its own.
  EXPECT_NE(reg.Get("op")->ID, 5u);
  EXPECT_FALSE(hold.CredentialsHold());
}

// The credentials a session proved stand while the account keeps its ID, login, password and is
// enabled; flags and the name do not matter.
TEST_F(LoginsTest, CredentialsHoldUntilLoginOrPasswordChange) {
  LoginsT reg;
  ASSERT_TRUE(Reload(reg));
  const UserT op = Account("op", "pw", 7);
  ASSERT_TRUE(reg.Set(op));
  struct Case {
    const char* what;
    std::function<void(UserT&)> change;
    bool holds;
  } cases[] = {
      {"flags and name", [](UserT& u) { u.Permission.DeleteBase = true, u.Name = "x"; }, true},
      {"new password", [](UserT& u) { u.Password = PasswordHash("new", u.Salt); }, false},
      {"disabled", [](UserT& u) { u.Disabled = true; }, false},
  };
  for (const Case& c : cases) {
    UserT u = op;
    c.change(u);
    ASSERT_TRUE(reg.Set(u));
    EXPECT_EQ(reg.CredentialsHold(op), c.holds) << c.what;
    ASSERT_TRUE(reg.Set(op));
  }
  UserT renamed = op;
  renamed.Login = "op2";
  ASSERT_TRUE(reg.Rename("op", renamed));
  EXPECT_FALSE(reg.CredentialsHold(op));
  ASSERT_TRUE(reg.Remove("op2"));
  EXPECT_FALSE(reg.CredentialsHold(op));
}

// A hold read while another thread changes the account: once each change is made, the hold's
// next look agrees with the registry (a look that raced the change never leaves it stale).
TEST_F(LoginsTest, HoldSeesConcurrentChanges) {
  LoginsT reg;
  ASSERT_TRUE(Reload(reg));
  UserT u = Account("op", "pw", 9);
  ASSERT_TRUE(reg.Set(u));
  AccountHoldT hold(reg, u);
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
      u.Disabled = round % 2 == 0;
      EXPECT_TRUE(reg.Set(u));
      done = true;
    });
    while (!done) (void)hold.Current();
    writer.join();
    const bool usable = reg.Acting(9, "op").has_value();
    ASSERT_EQ(hold.Current() != nullptr, usable) << "round " << round;
    ASSERT_EQ(usable, round % 2 != 0);
  }
}

}  // namespace
}  // namespace korvald::users
