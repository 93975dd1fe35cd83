/*
 * Tests Load, which reads the replication settings from kCollection and fills the process-wide
 * Replica. Each test opens a catalogue in a fresh folder. Load can also report, through an
 * optional pointer, how many settings documents it found. Errors fall into two kinds:
 * MainConfigReplicationBroken for a wrong document count, and decoding errors, whose messages name
 * the field but not its value.
 */
#include "replication/replication.h"

#include <gtest/gtest.h>

#include "cust_error/catalogue.h"
#include "project/project.h"
#include "testing/test_dir.h"

namespace korvald::replication {
namespace {

class ReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the catalogue under the test folder with the project's catalogue options and a 32-byte
    // key.
    auto db = zelt::PlenvarT::Open((dir_ / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
  }
  // Inserts a complete settings document with one base; each call needs a distinct id.
  void Add(const std::string& id, const std::string& ip) {
    zelt::structs::Doc d = {{"id", id},
                            {"serverip", ip},
                            {"RunState", true},
                            {"Bases", {{{"Id", 3}, {"name", "b"}, {"Status", 1}}}}};
    ASSERT_TRUE(db_->NewInsert().To(kCollection).Insert(d));
  }
  testing::TestDir dir_{"replication"};
  std::shared_ptr<zelt::PlenvarT> db_;
};

// The count tells a server without settings (logged as information) from broken settings.
TEST_F(ReplicationTest, NeedsExactlyOneDocument) {
  // found starts at 9, so the check below shows that Load wrote the zero itself.
  size_t found = 9;
  auto none = Load(db_, &found);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(cust_error::MainConfigReplicationBroken));
  EXPECT_EQ(found, 0u);

  Add("1", "10.0.0.1");
  ASSERT_TRUE(Load(db_));
  EXPECT_EQ(Replica.ServerIp, "10.0.0.1");  // matched ignoring case
  EXPECT_TRUE(Replica.RunState);
  ASSERT_EQ(Replica.Bases.size(), 1u);
  EXPECT_EQ(Replica.Bases[0].Id, 3);
  EXPECT_EQ(Replica.Bases[0].Name, "b");

  Add("2", "10.0.0.2");
  auto two = Load(db_, &found);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().Is(cust_error::MainConfigReplicationBroken));
  // Two documents fail the same way as none, and the count of 2 tells the two cases apart.
  EXPECT_EQ(found, 2u);
}

TEST_F(ReplicationTest, TextWhereANumberBelongsIsADecodingError) {
  zelt::structs::Doc d = {{"id", "1"}, {"Status", "high"}};
  ASSERT_TRUE(db_->NewInsert().To(kCollection).Insert(d));
  auto r = Load(db_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(cust_error::MainConfigReplicationBroken));
  // The message names the field, "Status", and not the text that failed to decode.
  EXPECT_EQ(r.error().Message(), "replication settings: invalid value of 'Status'");
}

TEST_F(ReplicationTest, DecodingErrorsNeverQuoteTheDocument) {
  for (const zelt::structs::Doc& d :
       {zelt::structs::Doc{{"id", "1"}, {"Pass", {"secret"}}},
        zelt::structs::Doc{
            {"id", "1"}, {"pass", 12}, {"Bases", {{{"Name", "secret"}, {"Id", "x"}}}}}}) {
    ASSERT_TRUE(db_->NewInsert().To(kCollection).Insert(d));
    auto r = Load(db_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
    // "12" is the value of pass; it must not appear either.
    EXPECT_EQ(r.error().Message().find("12"), std::string::npos) << r.error().Message();
    // Removes the document, so the next case again has exactly one.
    ASSERT_TRUE(db_->NewRemove().From(kCollection).PKs({"1"}).Remove());
  }
}

}  // namespace
}  // namespace korvald::replication
