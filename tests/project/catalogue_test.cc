// The catalogue store: its layout on disk and the account store key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Plenvar/util/fs.h"
#include "project/account_key.h"
#include "project/project.h"
#include "testing/test_dir.h"

namespace korvald::project {
namespace {

namespace fs = std::filesystem;
using zelt::structs::Doc;
using zelt::structs::Field;
using zelt::structs::FieldList;

// A 32-byte key. A different 32-byte key is used later to show that accounts sealed with this one
// cannot be read with it.
const std::string kKey(32, 'K');

// Reads the whole file as bytes; a missing file yields an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the key variable out of the way of each test.
class EnvGuard {
 public:
  // Saves any value of the key variable, then unsets it, so AccountStoreKey inside the test falls
  // back to the key file or refuses.
  EnvGuard() {
    const char* v = std::getenv(kAccountKeyEnv.data());
    if (v) saved_ = v;
    had_ = v != nullptr;
    ::unsetenv(kAccountKeyEnv.data());
  }
  // Puts the variable back as it was, including leaving it unset when it had no value.
  ~EnvGuard() {
    if (had_) {
      ::setenv(kAccountKeyEnv.data(), saved_.c_str(), 1);
    } else {
      ::unsetenv(kAccountKeyEnv.data());
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// The field list maps members to stored names (HashLogin to hashLogin, Login to login), so this
// record is inserted as a record rather than as a Doc.
struct UserRec {
  uint64_t HashLogin = 0;
  std::string Login;
  static const FieldList<UserRec>& Fields() {
    static const FieldList<UserRec> f(Field("HashLogin", "hashLogin", &UserRec::HashLogin),
                                      Field("Login", "login", &UserRec::Login));
    return f;
  }
};

TEST(Catalogue, LayoutAfterOneRecordOfEachCollection) {
  testing::TestDir dir("catalogue");
  ProjectT prj;
  ASSERT_TRUE(prj.Open(dir.str() + "/cfg/main.cfg", kKey));
  ASSERT_TRUE(prj.Opened);
  auto& db = prj.DB;
  // Opening creates no folder; cfg only appears once a first document is written.
  EXPECT_FALSE(fs::exists(dir / "cfg"));
  auto none = db->NewSelect().From("bases").Select();
  ASSERT_FALSE(none);
  // A collection that was never written fails with FolderNotFound instead of giving an empty
  // result.
  EXPECT_TRUE(zelt::cust_error::Is(none.error(), zelt::cust_error::FolderNotFound));

  ASSERT_TRUE(db->NewInsert().To("bases").Insert(Doc{{"name", "plant1"}}));
  ASSERT_TRUE(db->NewInsert().To("tasks").Insert(Doc{{"ID", 3}}));
  ASSERT_TRUE(db->NewInsert().To("schedules").Insert(Doc{{"Id", 4}}));
  ASSERT_TRUE(db->NewInsert().To("wchecker").Insert(Doc{{"start_time", 1700000000}}));
  ASSERT_TRUE(db->NewInsert().To("grp/plant1").Insert(Doc{{"id", "g1"}}));
  ASSERT_TRUE(db->NewInsert().To("grp/plant1/.g1").Insert(Doc{{"id", "l1"}, {"seriesId", 12}}));
  ASSERT_TRUE(db->NewInsert().To("replications").Insert(Doc{{"id", 1}}));
  ASSERT_TRUE(db->NewInsert().To("udl").Insert(UserRec{123, "bob"}));

  // Each document becomes a file named by its key field (name, ID, Id, start_time, id, HashLogin),
  // and "grp/plant1/.g1" is stored as a nested folder.
  for (const char* f : {"bases/plant1", "tasks/3", "schedules/4", "wchecker/1700000000",
                        "grp/plant1/g1", "grp/plant1/.g1/l1", "replications/1", "udl/123"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / "cfg" / f)) << f;
  }
  // Plain collections are stored as JSON indented by two spaces, with no trailing newline.
  EXPECT_EQ(Slurp(dir / "cfg/bases/plant1"), "{\n  \"name\": \"plant1\"\n}");
  EXPECT_EQ(Slurp(dir / "cfg/grp/plant1/.g1/l1"), "{\n  \"id\": \"l1\",\n  \"seriesId\": 12\n}");
  // The account document is sealed MessagePack: nonce, ciphertext, tag.
  const std::string sealed = Slurp(dir / "cfg/udl/123");
  const std::string msg =
      *zelt::encoders::Msg().Marshal(zelt::encoders::Document::FromRecord(UserRec{123, "bob"}));
  // The sealed file is exactly 28 bytes longer than the record's MessagePack encoding.
  EXPECT_EQ(sealed.size(), msg.size() + 28);
  EXPECT_EQ(sealed.find("bob"), std::string::npos);
  auto rows = db->NewSelect().From("udl").Select();
  ASSERT_TRUE(rows);
  // Reading the collection unseals the file and returns the stored field name "login".
  EXPECT_EQ((*rows)[0].Data->at("login"), "bob");

  // Another key opens none of the accounts.
  ProjectT other;
  // Open accepts any 32-byte key; a wrong key only shows up when an account document is read.
  ASSERT_TRUE(other.Open(dir.str() + "/cfg/main.cfg", std::string(32, 'X')));
  auto r = other.DB->NewSelect().From("udl").Select();
  ASSERT_FALSE(r);
  // The error names the file path and the authentication failure.
  EXPECT_EQ(r.error().Message(), dir.str() + "/cfg/udl/123: cipher: message authentication failed");
  EXPECT_FALSE(ProjectT().Open("", kKey));
}

TEST(AccountKey, CreatedOnFirstStartThenReadBack) {
  EnvGuard env;
  testing::TestDir dir("key");
  // With no variable set and no documents in udl, a new key is created and written to account.key.
  auto key = AccountStoreKey(dir.str(), /*udl_has_documents=*/false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), kAccountKeySize);
  const fs::path file = dir / "account.key";
  EXPECT_EQ(Slurp(file), *key);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The key file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A trailing slash on the folder is accepted, and the key is read back from the file rather than
  // created again.
  EXPECT_EQ(*AccountStoreKey(dir.str() + "/", true), *key);
  // Another folder gets a different key.
  EXPECT_NE(*AccountStoreKey(testing::TestDir("key2").str(), false), *key);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "account.key");  // no temporary file left behind
  }
}

TEST(AccountKey, EnvironmentFirstAndRefusals) {
  EnvGuard env;
  testing::TestDir dir("key");
  ::setenv(kAccountKeyEnv.data(), kKey.c_str(), 1);
  // The variable takes precedence over the folder, and no key file is written.
  EXPECT_EQ(*AccountStoreKey(dir.str(), true), kKey);
  EXPECT_FALSE(fs::exists(dir / "account.key"));

  ::setenv(kAccountKeyEnv.data(), "short", 1);
  auto bad_env = AccountStoreKey(dir.str(), false);
  ASSERT_FALSE(bad_env);
  // A key of the wrong length is reported by its length ("found 5"), never by its value.
  EXPECT_NE(bad_env.error().Message().find("found 5"), std::string::npos);
  EXPECT_EQ(bad_env.error().Message().find("short"), std::string::npos);  // never the key
  ::unsetenv(kAccountKeyEnv.data());

  // Once accounts exist and no key can be found, the call refuses instead of creating a new key,
  // and writes no file.
  auto missing = AccountStoreKey(dir.str(), /*udl_has_documents=*/true);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("account store key is missing"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "account.key"));

  // The trailing newline makes the file 33 bytes long; it is not trimmed, so the key is refused.
  std::ofstream(dir / "account.key") << kKey << "\n";
  auto newline = AccountStoreKey(dir.str(), true);
  ASSERT_FALSE(newline);
  EXPECT_NE(newline.error().Message().find("found 33"), std::string::npos);
  EXPECT_EQ(newline.error().Message().find(kKey), std::string::npos);
}

TEST(AccountKey, OpenCatalogueNeedsTheKeyOnceAccountsExist) {
  EnvGuard env;
  testing::TestDir dir("open");
  // A fresh folder has no account documents.
  EXPECT_FALSE(*UdlHasDocuments(dir.str()));
  auto db = OpenCatalogue(dir.str());
  ASSERT_TRUE(db);
  // OpenCatalogue also publishes the catalogue through the process-wide Prj.DB.
  EXPECT_EQ(Prj.DB, *db);
  ASSERT_TRUE((*db)->NewInsert().To("udl").Insert(UserRec{9, "ann"}));
  EXPECT_TRUE(*UdlHasDocuments(dir.str()));
  fs::rename(dir / "account.key", dir / "backup.key");
  // With an account stored and account.key moved away, opening is refused.
  auto refused = OpenCatalogue(dir.str());
  ASSERT_FALSE(refused);
  fs::rename(dir / "backup.key", dir / "account.key");
  // With the key file back, the account opens and decrypts again.
  auto reopened = OpenCatalogue(dir.str());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->NewSelect().From("udl").Select()->at(0).Data->at("login"), "ann");
}

}  // namespace
}  // namespace korvald::project
