// The store core: opening, option resolution, layout, sealing, caches, removal and naming.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Plenvar/util/fs.h"
#include "Plenvar/zelt/zelt.h"
#include "testing/test_dir.h"

namespace korvald::zelt {
namespace {

namespace fs = std::filesystem;
using structs::Doc;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Store-wide settings are key id, JSON encoding and Ident. udl overrides the key, turns on sealing
// with a 32-byte key and uses MessagePack. grp only restates the key.
OptionsT TestOptions() {
  OptionsT o;
  o.Opt.PK = "id";
  o.Opt.Encoder = &encoders::Json();
  o.Opt.Ident = true;
  OptionsInstT udl;
  udl.PK = "HashLogin";
  udl.Encryption = true;
  udl.SecureKey = std::string(32, 's');
  udl.Encoder = &encoders::Msg();
  o.Direct["udl"] = udl;
  OptionsInstT grp;
  grp.PK = "id";
  o.Direct["grp"] = grp;
  return o;
}

class StoreTest : public ::testing::Test {
 protected:
  // The path has a ./ segment and a doubled slash, so every test in this fixture also depends on
  // the root being normalised.
  void SetUp() override { db_ = *PlenvarT::Open(dir_.str() + "/./cfg//main.cfg", TestOptions()); }
  std::string Folder(const std::string& c) { return *db_->FolderPath(c); }
  encoders::Document D(const Doc& d) { return *encoders::Document::FromMap(d); }

  testing::TestDir dir_{"store"};
  std::shared_ptr<PlenvarT> db_;
};

TEST(StoreOpen, RootAndNameAndRefusals) {
  auto db = PlenvarT::Open("./cfg/main.cfg", {});
  ASSERT_TRUE(db);
  // path() is the folder of the config file with ./ removed, and name() is its file name.
  EXPECT_EQ((*db)->path(), "cfg");
  EXPECT_EQ((*db)->name(), "main.cfg");
  testing::TestDir dir("open");
  ASSERT_TRUE(PlenvarT::Open(dir.str() + "/cfg/main.cfg", {}));
  EXPECT_FALSE(fs::exists(dir / "cfg"));  // nothing is created before the first insert
  // An empty path, a path ending in a slash and the bare root have no file name, so each is
  // refused.
  for (const char* bad : {"", "cfg/", "/"}) {
    auto r = PlenvarT::Open(bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(cust_error::Is(r.error(), cust_error::IncorrectBaseName));
    EXPECT_EQ(r.error().Message(), "#10000 incorrect base name");
    EXPECT_EQ(r.error().Code(), 0);  // never mistaken for a server code
  }
}

TEST(StoreOptions, DeeperEntriesWinFieldByField) {
  OptionsT o = TestOptions();
  OptionsInstT off;
  off.Encryption = false;
  o.Direct["udl/plain"] = off;
  // udl gets its own entry's values.
  OptionsInstT udl = o.CalcOption("udl");
  EXPECT_TRUE(udl.Encryption);
  EXPECT_EQ(udl.PK, "HashLogin");
  EXPECT_EQ(udl.Encoder, &encoders::Msg());
  EXPECT_TRUE(udl.Ident);  // always the store-wide setting
  // Leading and trailing slashes are ignored when the entry is looked up.
  EXPECT_TRUE(o.CalcOption("/udl/").Encryption);
  // A member folder under grp inherits grp's key and the store-wide JSON encoder, and stays
  // unsealed.
  OptionsInstT member = o.CalcOption("grp/plant1/.g1");
  EXPECT_FALSE(member.Encryption);
  EXPECT_EQ(member.PK, "id");
  EXPECT_EQ(member.Encoder, &encoders::Json());
  // udl/plain turns sealing off but still inherits udl's key, since it sets no key of its own.
  OptionsInstT plain = o.CalcOption("udl/plain");
  EXPECT_FALSE(plain.Encryption);
  EXPECT_EQ(plain.SecureKey, std::string(32, 's'));
  // A collection with no entry falls back to the store-wide key.
  EXPECT_EQ(o.CalcOption("replications").PK, "id");
}

TEST_F(StoreTest, IndentedJsonDocumentBytes) {
  // The stored bytes have sorted keys, a two-space indent, < and > escaped, and no trailing
  // newline.
  ASSERT_TRUE(db_->NewInsert().To("bases").Insert(Doc{{"id", "b1"}, {"z", "<x>"}, {"a", 1}}));
  EXPECT_EQ(Slurp(dir_ / "cfg/bases/b1"),
            "{\n  \"a\": 1,\n  \"id\": \"b1\",\n  \"z\": \"\\u003cx\\u003e\"\n}");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "cfg/bases/b1").c_str(), &st), 0);
  // The 022 bits are masked off on both sides, so a process umask there does not change the check;
  // the remaining bits must match 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  // Nothing but documents in the collection folder; the temporary folder is empty.
  EXPECT_EQ(*util::ListFiles(Folder("bases")), std::vector<std::string>{"b1"});
  EXPECT_TRUE(util::ListFiles((dir_ / "cfg/.tmp").string())->empty());
}

TEST_F(StoreTest, SealedDocumentOpensOnlyWithItsKeyAndLeavesCachesOnFailure) {
  Doc user = {{"HashLogin", 42}, {"pad", std::string(80, 'x')}};
  // The MessagePack bytes of the same document, used to check the size of the sealed file.
  const std::string encoded = *encoders::Msg().Marshal(D(user));
  ASSERT_TRUE(db_->NewInsert().To("udl").Insert(user));
  const fs::path file = dir_ / "cfg/udl/42";
  // The file size follows the MessagePack encoding and not the JSON one, so the udl entry chose
  // both the encoder and the sealing.
  EXPECT_EQ(fs::file_size(file), encoded.size() + 28);
  // GetDocument needs the collection's resolved options to pick the key and the encoder.
  auto doc = db_->GetDocument("42", Folder("udl"), db_->options().CalcOption("udl"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((**doc)["pad"], std::string(80, 'x'));

  // A fresh handle with another key, and one reading a damaged file.
  OptionsT other = TestOptions();
  other.Direct["udl"].SecureKey = std::string(32, 'w');
  auto wrong = *PlenvarT::Open(dir_.str() + "/cfg/main.cfg", other);
  // The document was sealed with one key and is opened with another. The error names the file, and
  // nothing is cached for it.
  auto r = wrong->NewSelect().From("udl").Select();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), file.string() + ": cipher: message authentication failed");
  EXPECT_FALSE(wrong->CacheDocument.Get(file.string()));

  std::string bytes = Slurp(file);
  // One bit is flipped in the middle of the sealed bytes.
  bytes[bytes.size() / 2] ^= 0x40;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  // A fresh handle, so the read goes to the damaged file and not to a cached document.
  auto fresh = *PlenvarT::Open(dir_.str() + "/cfg/main.cfg", TestOptions());
  EXPECT_FALSE(fresh->NewSelect().From("udl").Select());
  EXPECT_FALSE(fresh->CacheDocument.Get(Folder("udl") + "/42"));
  EXPECT_TRUE(fresh->CacheFileList.Get(Folder("udl")));  // the listing is still valid
}

TEST_F(StoreTest, ReadsComeFromTheCacheAndAreSharedImmutableValues) {
  ASSERT_TRUE(db_->NewInsert().To("c").Insert(Doc{{"id", "a"}, {"v", 1}}));
  const OptionsInstT opt = db_->options().CalcOption("c");
  // The first read decodes from disk and caches the result.
  auto first = db_->GetDocument("a", Folder("c"), opt);
  ASSERT_TRUE(first);
  fs::remove(dir_ / "cfg/c/a");  // a second read does not touch the disk
  auto second = db_->GetDocument("a", Folder("c"), opt);
  ASSERT_TRUE(second);
  // Both reads return the same shared object.
  EXPECT_EQ(first->get(), second->get());
  // After a write the next read decodes the written bytes from memory.
  ASSERT_TRUE(db_->PutDocument("a", Folder("c"), D({{"id", "a"}, {"v", 2}}), opt));
  fs::remove(dir_ / "cfg/c/a");
  EXPECT_EQ((**db_->GetDocument("a", Folder("c"), opt))["v"], 2);
  EXPECT_EQ((**first)["v"], 1);  // a reader's value never changes under it
}

TEST_F(StoreTest, EmptyOrTornDocumentFailsOnlyItsOwnReadAndNamesItsFile) {
  ASSERT_TRUE(db_->NewInsert().To("c").Insert(Doc{{"id", "a"}}));
  // An empty file and a truncated JSON text sit beside a good document.
  std::ofstream(dir_ / "cfg/c/empty");
  std::ofstream(dir_ / "cfg/c/torn") << "{\n  \"id\": \"torn\",\n  \"v";
  const std::string empty = (dir_ / "cfg/c/empty").string();
  const std::string torn = (dir_ / "cfg/c/torn").string();
  auto r = db_->GetDocument("empty", Folder("c"), db_->options().CalcOption("c"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), empty + ": empty document");
  r = db_->GetDocument("torn", Folder("c"), db_->options().CalcOption("c"));
  ASSERT_FALSE(r);
  // The error starts with the file path and the JSON reader's prefix; the rest is the parser's own
  // text.
  EXPECT_EQ(r.error().Message().rfind(torn + ": json: ", 0), 0u) << r.error().Message();

  // A select stops at the first damaged document, unless asked to pass over them.
  auto all = db_->NewSelect().From("c").Select();
  ASSERT_FALSE(all);
  // The listing is sorted, so empty is the first damaged document the select meets.
  EXPECT_EQ(all.error().Message(), empty + ": empty document");
  std::vector<DamagedDocT> damaged;
  // With a Damaged list, the select returns the good documents and records each bad one with its
  // key and error, in listing order.
  all = db_->NewSelect().From("c").Damaged(&damaged).Select();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Id, "a");
  ASSERT_EQ(damaged.size(), 2u);
  EXPECT_EQ(damaged[0].Id, "empty");
  EXPECT_EQ(damaged[1].Id, "torn");
  EXPECT_EQ(damaged[1].Err.Message(), r.error().Message());
  EXPECT_EQ(Slurp(torn), "{\n  \"id\": \"torn\",\n  \"v");  // nothing is written over it
}

TEST_F(StoreTest, FailedWriteLeavesTheOldDocument) {
  const OptionsInstT opt = db_->options().CalcOption("c");
  ASSERT_TRUE(db_->NewInsert().To("c").Insert(Doc{{"id", "a"}, {"v", 1}}));
  const std::string before = Slurp(dir_ / "cfg/c/a");
  // The temporary folder cannot be made: the write fails before the document is touched.
  fs::remove_all(dir_ / "cfg/.tmp");
  std::ofstream(dir_ / "cfg/.tmp") << "x";
  EXPECT_FALSE(db_->PutDocument("a", Folder("c"), D({{"id", "a"}, {"v", 2}}), opt));
  EXPECT_EQ(Slurp(dir_ / "cfg/c/a"), before);
  // The cache still holds the old value too.
  EXPECT_EQ((**db_->GetDocument("a", Folder("c"), opt))["v"], 1);
  // An encoding failure changes nothing either.
  EXPECT_FALSE(db_->PutDocument("a", Folder("c"), D({{"v", std::nan("")}}), opt));
  EXPECT_EQ(Slurp(dir_ / "cfg/c/a"), before);
}

TEST_F(StoreTest, NamingRefusalsTouchNoFile) {
  const OptionsInstT opt = db_->options().CalcOption("c");
  ASSERT_TRUE(db_->NewInsert().To("c").Insert(Doc{{"id", "a"}}));
  // Empty, dot, dot-dot and keys containing a slash name no file, or one outside the collection
  // folder; every entry point refuses them.
  for (const char* key : {"", ".", "..", "a/b", "../c/a"}) {
    EXPECT_FALSE(db_->GetDocument(key, Folder("c"), opt)) << key;
    EXPECT_FALSE(db_->PutDocument(key, Folder("c"), D({{"id", key}}), opt)) << key;
    EXPECT_FALSE(db_->NewInsert().To("c").Insert(Doc{{"id", key}})) << key;
    EXPECT_FALSE(db_->NewRemove().From("c").PKs({key}).Remove()) << key;
  }
  // Collection paths that are empty, the root, climb with .., start with ./, name the temporary
  // folder, or hold . or .. segments are refused alike by insert, select and RM.
  for (const char* coll : {"", "/", "..", "a/../../x", "./c", ".tmp", "c/./d", "c/.."}) {
    EXPECT_FALSE(db_->NewInsert().To(coll).Insert(Doc{{"id", "k"}})) << coll;
    EXPECT_FALSE(db_->NewSelect().From(coll).Select()) << coll;
    EXPECT_FALSE(db_->RM(coll)) << coll;
  }
  // GetDocument checks that the folder it is given lies inside the store.
  EXPECT_FALSE(db_->GetDocument("a", dir_.str(), opt));  // a folder outside the store
  // Afterwards only the original document exists, and no stray file or folder was created inside
  // or outside the store.
  EXPECT_EQ(*util::ListFiles(Folder("c")), std::vector<std::string>{"a"});
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "cfg/k"));
}

TEST_F(StoreTest, RmDropsEveryCachedEntryBelowIt) {
  ASSERT_TRUE(db_->NewInsert().To("grp/p1").Insert(Doc{{"id", "g1"}}));
  ASSERT_TRUE(db_->NewInsert().To("grp/p1/.g1").Insert(Doc{{"id", "l1"}}));
  ASSERT_TRUE(db_->NewInsert().To("grp/p10").Insert(Doc{{"id", "g2"}}));
  // The selects fill the listing and document caches for all three folders.
  for (const char* c : {"grp/p1", "grp/p1/.g1", "grp/p10"}) {
    ASSERT_EQ(db_->NewSelect().From(c).Select()->size(), 1u) << c;
  }
  // The doubled and trailing slashes are normalised before the removal.
  ASSERT_TRUE(db_->RM("grp//p1/"));
  EXPECT_FALSE(fs::exists(dir_ / "cfg/grp/p1"));
  auto gone = db_->NewSelect().From("grp/p1").Select();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(cust_error::Is(gone.error(), cust_error::FolderNotFound));
  // The nested member folder is removed along with its parent.
  EXPECT_FALSE(db_->NewSelect().From("grp/p1/.g1").Select());
  EXPECT_EQ(db_->NewSelect().From("grp/p10").Select()->size(), 1u);  // a sibling stays
  // Removing a folder that does not exist succeeds.
  EXPECT_TRUE(db_->RM("grp/missing"));
  // RM of one document also takes it out of its folder's cached list.
  ASSERT_TRUE(db_->RM("/grp/p10/g2"));
  EXPECT_TRUE(db_->NewSelect().From("grp/p10").Select()->empty());
}

}  // namespace
}  // namespace korvald::zelt
