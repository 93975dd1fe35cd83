// Select, insert, update and remove, and the coherence of the caches across them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Plenvar/util/fs.h"
#include "Plenvar/zelt/zelt.h"
#include "testing/test_dir.h"

namespace korvald::zelt {
namespace {

namespace fs = std::filesystem;
using structs::Doc;

// In tasks, Rec is keyed by its field name ID, which SetUp names as that collection's key; its
// stored key is id.
struct Rec {
  int64_t ID = 0;
  std::string Name;
  static const structs::FieldList<Rec>& Fields() {
    static const structs::FieldList<Rec> f(structs::Field("ID", "id", &Rec::ID),
                                           structs::Field("Name", "name", &Rec::Name));
    return f;
  }
};

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Store-wide documents are keyed by their id field. tasks overrides this with the field name
    // ID, so a Rec record resolves its key through the name and not the db tag.
    OptionsT o;
    o.Opt.PK = "id";
    o.Opt.Ident = true;
    o.Direct["tasks"].PK = "ID";
    db_ = *PlenvarT::Open(dir_.str() + "/cfg/main.cfg", o);
  }
  // Each key k becomes the document {id: k, n: k + "!"}, so reading n shows which document came
  // back.
  void Put(const std::string& coll, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      ASSERT_TRUE(db_->NewInsert().To(coll).Insert(Doc{{"id", k}, {"n", std::string(k) + "!"}}));
    }
  }
  // Collects the Id of each row in result order. The result is dereferenced, so callers pass a
  // successful one.
  std::vector<std::string> Ids(const Result<std::vector<RecT>>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.Id);
    return ids;
  }
  using Ids_ = std::vector<std::string>;

  testing::TestDir dir_{"query"};
  std::shared_ptr<PlenvarT> db_;
};

TEST_F(QueryTest, SelectOfMissingAndEmptyCollections) {
  auto missing = db_->NewSelect().From("bases").Select();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(cust_error::Is(missing.error(), cust_error::FolderNotFound));
  // The first 24 characters are the numbered code and name, followed by a newline before any
  // further text.
  EXPECT_EQ(missing.error().Message().substr(0, 24), "#20000 folder not found\n");
  // The collection folder now holds only a subfolder. Subfolders are not documents, so the select
  // succeeds with no rows.
  fs::create_directories(dir_ / "cfg/bases/sub");
  auto empty = db_->NewSelect().From("bases").Select();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Asking for a key that has no file gives a plain not-found error, distinct from a missing
  // folder.
  auto no_file = db_->NewSelect().From("bases").PKs({"x"}).Select();
  ASSERT_FALSE(no_file);
  EXPECT_FALSE(cust_error::Is(no_file.error(), cust_error::FolderNotFound));
  EXPECT_EQ(no_file.error().kind(), Error::Kind::kNotFound);
  // A default-constructed select or insert has no store, and each reports its own closed or
  // not-opened error.
  EXPECT_FALSE(SelectT().Select());
  EXPECT_TRUE(cust_error::Is(SelectT().Select().error(), cust_error::SelectIsClosed));
  EXPECT_TRUE(
      cust_error::Is(InsertT().Insert(Doc{{"id", 1}}).error(), cust_error::IncorrectBaseNotOpened));
}

TEST_F(QueryTest, SkipTopFieldsAndOrder) {
  Put("c", {"d", "b", "a", "c"});
  // A fresh handle has no cached listing, so the order comes from the folder: sorted, not the
  // insertion order d, b, a, c.
  auto fresh = *PlenvarT::Open(dir_.str() + "/cfg/main.cfg", db_->options());
  EXPECT_EQ(Ids(fresh->NewSelect().From("c").Select()), (Ids_{"a", "b", "c", "d"}));
  // c is the only document read: the others may be unreadable.
  std::ofstream(dir_ / "cfg/c/d", std::ios::trunc);
  auto fresh2 = *PlenvarT::Open(dir_.str() + "/cfg/main.cfg", db_->options());
  // Skip 2 and Top 1 pick c from the sorted keys a, b, c, d before any document is read, so the
  // broken d is never touched.
  EXPECT_EQ(Ids(fresh2->NewSelect().From("c").Skip(2).Top(1).Select()), (Ids_{"c"}));
  EXPECT_TRUE(fresh2->NewSelect().From("c").Top(0).Select()->empty());
  EXPECT_FALSE(fresh2->NewSelect().From("c").Select());  // the empty document fails the select
  // Explicit keys keep the order given, b then a. Fields keeps only the listed keys, drops the
  // missing zz without error, and leaves out the key field as well.
  auto proj = fresh2->NewSelect().From("c").PKs({"b", "a"}).Fields({"n", "zz"}).Select();
  ASSERT_TRUE(proj);
  EXPECT_EQ(Ids(proj), (Ids_{"b", "a"}));
  EXPECT_EQ(*(*proj)[0].Data, (Doc{{"n", "b!"}}));
  // A document left with no selected field is dropped from the result.
  EXPECT_TRUE(fresh2->NewSelect().From("c").PKs({"a"}).Fields({"zz"}).Select()->empty());
  // Keys inserted after the list was cached follow the listed ones in insertion order.
  Put("o", {"d", "b", "a", "c"});
  // The listing is cached here in sorted order; later inserts are appended to it.
  ASSERT_EQ(Ids(db_->NewSelect().From("o").Select()), (Ids_{"a", "b", "c", "d"}));
  Put("o", {"z", "b2"});
  EXPECT_EQ(Ids(db_->NewSelect().From("o").Select()), (Ids_{"a", "b", "c", "d", "z", "b2"}));
}

TEST_F(QueryTest, WhereConditionsAndFunctions) {
  ASSERT_TRUE(db_->NewInsert().To("c").Insert(Doc{{"id", "1"}, {"Cv", 1}, {"Cs", "abc"}}));
  ASSERT_TRUE(db_->NewInsert().To("c").Insert(Doc{{"id", "2"}, {"Cv", 2}, {"Cs", 5}}));
  // Cv > 1 compares numbers, and document 1 has Cv 1, so it does not match.
  EXPECT_EQ(Ids(db_->NewSelect().From("c").Where("Cv > 1").Select()), (Ids_{"2"}));
  // A document whose evaluation fails does not match; a text that does not parse fails first.
  EXPECT_EQ(Ids(db_->NewSelect().From("c").Where("Cs =~ /^ab/").Select()), (Ids_{"1"}));
  // No document has x, and this select fails as a whole instead of returning no rows.
  EXPECT_FALSE(db_->NewSelect().From("c").Where("x == 1").Select());
  EXPECT_EQ(
      Ids(db_->NewSelect().From("c").WhereFunc([](const Doc& d) { return d["Cv"] == 1; }).Select()),
      (Ids_{"1"}));
  // The update is chosen by a condition. The remove then returns the number of documents it took,
  // here only the one set to 20.
  ASSERT_TRUE(db_->NewUpdate().To("c").Where("Cv == 2").FieldSet({{"Cv", 20}}).Update());
  EXPECT_EQ(*db_->NewRemove().From("c").Where("Cv >= 20").Remove(), 1);
  EXPECT_EQ(Ids(db_->NewSelect().From("c").Select()), (Ids_{"1"}));
}

TEST_F(QueryTest, InsertKeysAndDuplicates) {
  // tasks is keyed by the field ID, so the file is named by its value, 7.
  ASSERT_TRUE(db_->NewInsert().To("tasks").Insert(Rec{7, "first"}));
  EXPECT_TRUE(fs::exists(dir_ / "cfg/tasks/7"));
  auto again = db_->NewInsert().To("tasks").Insert(Rec{7, "second"});
  ASSERT_FALSE(again);
  // The second insert fails, and the first document's content is kept.
  EXPECT_EQ(again.error().Message(), "document key:7 exist");
  EXPECT_EQ((*db_->NewSelect().From("tasks").Select())[0].Data->at("name"), "first");
  // A document without the key field and a value that is not an object are refused with different
  // messages.
  EXPECT_EQ(db_->NewInsert().To("c").Insert(Doc{{"x", 1}}).error().Message(),
            "key field not found");
  EXPECT_EQ(db_->NewInsert().To("c").Insert(Doc(5)).error().Message(), "invalid type");
  // Collection paths may nest, and a segment such as .g1 that starts with a dot, but is not . or
  // .., is accepted below the top.
  ASSERT_TRUE(db_->NewInsert().To("grp/p1/.g1").Insert(Doc{{"id", "l1"}}));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "cfg/grp/p1/.g1/l1"));
}

TEST_F(QueryTest, ConcurrentInsertsOfOneKeyOnlyOneSucceeds) {
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Four threads race to insert the same key. Exactly one may win, so no other insert can slip in
  // between the existence check and the write.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      if (db_->NewInsert().To("c").Insert(Doc{{"id", "k"}, {"by", i}})) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
}

TEST_F(QueryTest, StrictAndLooseUpdates) {
  ASSERT_TRUE(db_->NewInsert().To("c").Insert(Doc{{"id", "a"}, {"p", {{"x", 1}}}, {"v", 1}}));
  // Reading once fills the cache, so the checks below show that a refused update leaves both the
  // file and the cached document as they were.
  ASSERT_EQ(db_->NewSelect().From("c").Select()->size(), 1u);  // caches the document
  const std::string before = *util::ReadFile((dir_ / "cfg/c/a").string());
  struct Case {
    Doc set;
    std::string error;
  };
  // Strict mode refuses a key not already present, at the top or inside a nested object, and
  // refuses an object written over a scalar field.
  const Case refused[] = {
      {{{"v", 2}, {"new", 1}}, "invalid key name \"new\""},
      {{{"p", {{"y", 1}}}}, "invalid key name \"y\""},
      {{{"v", {{"x", 1}}}}, "invalid filed type \"v\""},
  };
  for (const auto& c : refused) {
    auto r = db_->NewUpdate().To("c").PKs({"a"}).FieldSet(c.set).Update();
    ASSERT_FALSE(r) << c.set.dump();
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(*util::ReadFile((dir_ / "cfg/c/a").string()), before);
    EXPECT_EQ((*db_->NewSelect().From("c").Select())[0].Data->at("v"), 1);
  }
  // With Strict(false), the nested object is merged, keeping x and adding y, and the new top-level
  // w is added.
  ASSERT_TRUE(db_->NewUpdate()
                  .To("c")
                  .PKs({"a"})
                  .FieldSet({{"p", {{"y", 2}}}, {"w", 3}})
                  .Strict(false)
                  .Update());
  EXPECT_EQ(*(*db_->NewSelect().From("c").Select())[0].Data,
            (Doc{{"id", "a"}, {"p", {{"x", 1}, {"y", 2}}}, {"v", 1}, {"w", 3}}));
  // An update of a collection that does not exist fails, but not with the folder-not-found code a
  // select gives.
  auto missing = db_->NewUpdate().To("nothing").FieldSet({{"v", 1}}).Update();
  ASSERT_FALSE(missing);
  EXPECT_FALSE(cust_error::Is(missing.error(), cust_error::FolderNotFound));
}

TEST_F(QueryTest, UpdateOfTheKeyFieldRenamesTheDocument) {
  Put("c", {"a", "b"});
  ASSERT_EQ(db_->NewSelect().From("c").Select()->size(), 2u);
  // Setting the key field moves the document to a file named by the new key and drops the old
  // file.
  ASSERT_TRUE(db_->NewUpdate().To("c").PKs({"a"}).FieldSet({{"id", "n"}}).Update());
  // The renamed key is placed after the remaining listed key in the cached list.
  EXPECT_EQ(Ids(db_->NewSelect().From("c").Select()), (Ids_{"b", "n"}));
  EXPECT_FALSE(fs::exists(dir_ / "cfg/c/a"));
  EXPECT_EQ(db_->NewSelect().From("c").PKs({"n"}).Select()->at(0).Data->at("n"), "a!");
  // Renaming onto an existing key is refused, and both documents stay unchanged.
  auto taken = db_->NewUpdate().To("c").PKs({"n"}).FieldSet({{"id", "b"}}).Update();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "pk b value already exist");
  EXPECT_EQ(db_->NewSelect().From("c").PKs({"b"}).Select()->at(0).Data->at("n"), "b!");
  EXPECT_EQ(Ids(db_->NewSelect().From("c").Select()), (Ids_{"b", "n"}));
}

TEST_F(QueryTest, RemovedDocumentsNeverComeBack) {
  Put("c", {"a", "b", "c"});
  ASSERT_EQ(db_->NewSelect().From("c").Select()->size(), 3u);
  // The remove returns how many documents it took.
  EXPECT_EQ(*db_->NewRemove().From("c").PKs({"b"}).Remove(), 1);
  EXPECT_EQ(Ids(db_->NewSelect().From("c").Select()), (Ids_{"a", "c"}));
  // A removed key can no longer be selected, even though the listing was cached before the remove.
  EXPECT_FALSE(db_->NewSelect().From("c").PKs({"b"}).Select());
  auto again = db_->NewRemove().From("c").PKs({"b"}).Remove();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::kNotFound);
  // Top(0) removes nothing and reports zero.
  EXPECT_EQ(*db_->NewRemove().From("c").Top(0).Remove(), 0);
  // Nested fields: every path counts; a path through a missing key is passed over.
  ASSERT_TRUE(db_->NewUpdate()
                  .To("c")
                  .PKs({"a"})
                  .FieldSet({{"m", {{"k", 1}, {"j", 2}}}})
                  .Strict(false)
                  .Update());
  // The count is 2 for the two paths given, although x/y goes through a missing key and removes
  // nothing; m keeps its other member.
  EXPECT_EQ(*db_->NewRemove().From("c").PKs({"a"}).FieldSet({"m/k", "x/y"}).Remove(), 2);
  EXPECT_EQ(db_->NewSelect().From("c").PKs({"a"}).Select()->at(0).Data->at("m"), (Doc{{"j", 2}}));
  // A remove with no key and no condition takes every document, here a and c.
  EXPECT_EQ(*db_->NewRemove().From("c").Remove(), 2);
  EXPECT_TRUE(db_->NewSelect().From("c").Select()->empty());
  // A key inserted after a full removal appears in the listing again.
  Put("c", {"a"});
  EXPECT_EQ(Ids(db_->NewSelect().From("c").Select()), (Ids_{"a"}));
}

}  // namespace
}  // namespace korvald::zelt
