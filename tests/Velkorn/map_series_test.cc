#include "Velkorn/map_series.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "Velkorn/map_index_block.h"
#include "Velkorn/series_types.h"
#include "Velkorn/test_files.h"
#include "base_fs/fault_env.h"
#include "cust_error/catalogue.h"
#include "testing/test_dir.h"

namespace korvald::velkorn {
namespace {

using testing::ReadFile;
using testing::WriteFile;

SeriesT Series(int64_t id, int64_t type, std::string name = "s") {
  SeriesT s;
  s.Id = id;
  s.Type = type;
  s.Name = std::move(name);
  return s;
}

class MapSeriesTest : public ::testing::Test {
 protected:
  void Open(MapSeries& m) { ASSERT_TRUE(m.Open(prefix, indexes)); }
  korvald::testing::TestDir dir{"srd"};
  std::string prefix = (dir / "b").string();
  MapIndexBlockT indexes;
};

TEST_F(MapSeriesTest, RecordLayoutAndSlotReuse) {
  {
    MapSeries m;
    Open(m);
    EXPECT_EQ(ReadFile(prefix + ".srd").size(), 8u);
    SeriesT a = Series(1, INT, std::string(300, 'n'));
    a.Comment = "c";
    a.ViewTimeMod = 3;
    a.Looping = {LoopingByTime, "7d", {}};
    ASSERT_TRUE(m.Add(a));
    ASSERT_TRUE(m.Add(Series(2, STRING)));
    ASSERT_TRUE(m.Add(Series(3, BANY)));
    auto f = ReadFile(prefix + ".srd");
    ASSERT_EQ(f.size(), 8u + 3 * 591);
    EXPECT_EQ(util::GetU32(&f[8]), 587u);
    EXPECT_EQ(testing::I64At(f, 12), 1);
    EXPECT_EQ(f[20], SimpleClass);
    EXPECT_EQ(testing::I64At(f, 21), INT);
    EXPECT_EQ(f[8 + 21 + 254], 'n');  // the name cut to 255 bytes
    EXPECT_EQ(f[8 + 276], 'c');
    EXPECT_EQ(testing::I64At(f, 8 + 532), 3);
    EXPECT_EQ(f[8 + 540], LoopingByTime);
    EXPECT_EQ(f[8 + 541], '7');
    EXPECT_EQ(testing::I64At(f, 599 + 4), 2);
    EXPECT_EQ(f[599 + 12], BlobClass);
    ASSERT_TRUE(m.Delete(1));
    EXPECT_EQ(ReadFile(prefix + ".srd")[8 + 531], 1);
    ASSERT_TRUE(m.Add(Series(4, REAL)));
    EXPECT_EQ(testing::I64At(ReadFile(prefix + ".srd"), 12), 4);  // slot at 8 reused
    ASSERT_TRUE(m.Delete(4));
    ASSERT_TRUE(m.Close());
  }
  MapSeries m;
  Open(m);
  EXPECT_EQ(m.GetAll().size(), 2u);
  ASSERT_TRUE(m.Add(Series(5, REAL)));
  EXPECT_EQ(testing::I64At(ReadFile(prefix + ".srd"), 12), 5);  // a deleted slot found at open
  // Registered through its blocks: named by its id, type SANY, always at the end.
  ASSERT_TRUE(m.Delete(5));
  ASSERT_TRUE(m.Store(77, SimpleClass));
  auto s = *m.Load(77).value();
  EXPECT_EQ(s.Name, "77");
  EXPECT_EQ(s.Type, SANY);
  EXPECT_EQ(s.offset, 8 + 3 * 591);
}

TEST_F(MapSeriesTest, ReopenKeepsFieldsAndTheParsedLifeTime) {
  {
    MapSeries m;
    Open(m);
    SeriesT a = Series(1, INT, std::string(300, 'n'));
    a.Looping = {LoopingByTime, "7d", {}};
    a.Comment = "hello";
    ASSERT_TRUE(m.Add(a));
    ASSERT_TRUE(m.Close());
  }
  MapSeries m;
  Open(m);
  auto s = *m.Load(1).value();
  EXPECT_EQ(s.Name, std::string(255, 'n'));
  EXPECT_EQ(s.Comment, "hello");
  EXPECT_EQ(s.Looping.LifeTime, std::chrono::hours(24 * 7));
  EXPECT_EQ(s.offset, 8);
}

TEST_F(MapSeriesTest, TypeRules) {
  MapSeries m;
  Open(m);
  for (int64_t bad : {int64_t{LTIME}, int64_t{29}, int64_t{-1}}) {
    EXPECT_TRUE(m.Add(Series(10, bad)).error().Is(cust_error::IncorrectNewSeriesType)) << bad;
  }
  EXPECT_TRUE(m.GetAll().empty());
  ASSERT_TRUE(m.Add(Series(1, INT)));
  EXPECT_TRUE(m.Add(Series(1, INT)).error().Is(cust_error::IncorrectSeriesIdExist));
  ASSERT_TRUE(m.Update(1, LTIME, "x", "", {}, 0));  // same class
  EXPECT_TRUE(m.Update(1, STRING, "y", "", {}, 0).error().Is(cust_error::IncorrectNewSeriesType));
  EXPECT_EQ(m.Load(1).value()->Name, "x");
  EXPECT_TRUE(m.Update(9, INT, "", "", {}, 0).error().Is(cust_error::IncorrectSeriesNotFound));
  EXPECT_TRUE(m.Delete(9).error().Is(cust_error::IncorrectSeriesNotFound));
  MapSeries closed;
  EXPECT_TRUE(closed.Add(Series(1, INT)).error().Is(cust_error::BaseNotOpened));
}

TEST_F(MapSeriesTest, EmptyCatalogueWithIndexesAndBadVersions) {
  indexes.Store(1, std::make_shared<BlockIndexT>());
  MapSeries m;
  EXPECT_EQ(m.Open(prefix, indexes).error().Message(), "invalid series data");
  WriteFile(prefix + ".srd", testing::FromHex("0000000000000003"));
  EXPECT_EQ(m.Open(prefix, indexes).error().Message(), "invalid base format");
  auto f = testing::FromHex("0000000000000002 80000000");
  WriteFile(prefix + ".srd", f);
  EXPECT_TRUE(m.Open(prefix, indexes).error().Is(cust_error::MapSeriesDataBroken));
  f = testing::FromHex("0000000000000002 7fff0000 00");  // a length the file cannot hold
  WriteFile(prefix + ".srd", f);
  EXPECT_TRUE(m.Open(prefix, indexes).error().Is(cust_error::MapSeriesDataBroken));
}

// Regression: a final record torn by a kill was dropped with only a warning, and the rows of its
// series then answered "invalid record pointer". The open now refuses it (the base is repaired);
// the repair's open keeps what the torn bytes hold of the record, or drops it when they do not
// hold its id, class and type. A text the cut ends early is not trusted.
TEST_F(MapSeriesTest, TornFinalRecordBreaksTheOpenAndIsKeptByRepair) {
  struct Case {
    size_t bytes;  // of the torn record
    bool kept;
    const char* name;
    const char* comment;
  };
  // The name is at bytes 21..275 of a record, the comment at 276..530.
  for (const Case& c : {Case{300, true, "two", "comment"}, Case{22, true, "2", ""},
                        Case{20, false, "", ""}, Case{3, false, "", ""}}) {
    SCOPED_TRACE(c.bytes);
    std::filesystem::remove(prefix + ".srd");
    {
      MapSeries m;
      Open(m);
      ASSERT_TRUE(m.Add(Series(1, INT, "one")));
      SeriesT two = Series(2, REAL, "two");
      two.Comment = "comment";
      ASSERT_TRUE(m.Add(two));
      ASSERT_TRUE(m.Close());
    }
    auto f = ReadFile(prefix + ".srd");
    f.resize(8 + 591 + c.bytes);
    WriteFile(prefix + ".srd", f);
    MapSeries m;
    auto st = m.Open(prefix, indexes);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(cust_error::MapSeriesDataBroken));
    EXPECT_EQ(ReadFile(prefix + ".srd").size(), f.size());  // refused, not changed
    ASSERT_TRUE(m.Open(prefix, indexes, MapSeries::Torn::kRepair));
    EXPECT_TRUE(m.TornRecord().found);
    EXPECT_EQ(m.TornRecord().kept.has_value(), c.kept);
    EXPECT_EQ(ReadFile(prefix + ".srd").size(), 8u + 591 * (c.kept ? 2 : 1));
    ASSERT_TRUE(m.Close());
    MapSeries again;
    Open(again);
    EXPECT_EQ(again.GetAll().size(), c.kept ? 2u : 1u);
    if (c.kept) {
      const SeriesT s = *again.Load(2).value();
      EXPECT_EQ(s.Name, c.name);
      EXPECT_EQ(s.Type, REAL);
      EXPECT_EQ(s.Class, SimpleClass);
      EXPECT_EQ(s.Comment, c.comment);
    }
    ASSERT_TRUE(again.Close());
  }
}

// Regression: a failed write left the record in the catalogue (and took its slot), and a failed
// Update kept the new values in memory while the file held the old ones.
TEST_F(MapSeriesTest, FailedWritesChangeNothing) {
  base_fs::FaultEnv env;
  MapSeries m(&env);
  ASSERT_TRUE(m.Open(prefix, indexes));
  ASSERT_TRUE(m.Add(Series(1, INT, "one")));
  ASSERT_TRUE(m.Delete(1));
  env.FailFrom(0);
  EXPECT_FALSE(m.Add(Series(2, INT, "two")));
  EXPECT_FALSE(m.Load(2).value());
  EXPECT_FALSE(m.Store(3, SimpleClass));
  EXPECT_FALSE(m.Load(3).value());
  env.Heal();
  ASSERT_TRUE(m.Add(Series(4, INT, "four")));
  EXPECT_EQ(m.Load(4).value()->offset, 8);  // the slot was given back
  env.FailFrom(0);
  EXPECT_FALSE(m.Update(4, INT, "renamed", "", {}, 0));
  EXPECT_FALSE(m.Delete(4));
  env.Heal();
  EXPECT_EQ(m.Load(4).value()->Name, "four");
}

// Random adds, registrations, updates and deletes over a few ids against a plain map: every
// lookup finds exactly the live series with their last names, listings hold them all in id
// order, and a reopen reads back the same catalogue (records whose places were freed and taken
// again included).
TEST_F(MapSeriesTest, AnswersAsAPlainMapAndReadsBackTheSame) {
  std::map<int64_t, std::string> model;  // id -> name
  auto same = [&](const MapSeries& m) {
    std::map<int64_t, std::string> listed;
    for (const auto& [id, s] : m.GetAll()) listed[id] = s.Name;
    EXPECT_EQ(listed, model);
  };
  {
    MapSeries m;
    Open(m);
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
      const int64_t id = static_cast<int64_t>(rng() % 90) - 30;
      const std::string name = "n" + std::to_string(i);
      const bool known = model.count(id) != 0;
      switch (rng() % 4) {
        case 0:
          EXPECT_EQ(static_cast<bool>(m.Add(Series(id, LREAL, name))), !known);
          if (!known) model[id] = name;
          break;
        case 1:
          ASSERT_TRUE(m.Store(id, SimpleClass));
          if (!known) model[id] = std::to_string(id);
          break;
        case 2:
          EXPECT_EQ(static_cast<bool>(m.Update(id, LREAL, name, "", {}, 0)), known);
          if (known) model[id] = name;
          break;
        default:
          EXPECT_EQ(static_cast<bool>(m.Delete(id)), known);
          model.erase(id);
      }
      const int64_t probe = static_cast<int64_t>(rng() % 90) - 30;
      auto got = m.Load(probe).value();
      ASSERT_EQ(got.has_value(), model.count(probe) != 0) << probe;
      if (got) {
        EXPECT_EQ(got->Name, model[probe]);
      }
      if (i % 500 == 0) same(m);
    }
    same(m);
    ASSERT_TRUE(m.Close());
  }
  MapSeries again;
  Open(again);
  same(again);
}

TEST(SeriesJsonTest, IdIsAText) {
  SeriesT s = Series(42, INT, "a<b");
  s.Looping = {LoopingByTime, "1h", {}};
  s.Class = SimpleClass;
  EXPECT_EQ(s.MarshalJSON(),
            R"({"name":"a\u003cb","type":2,"id":"42","comment":"","view_time_mod":0,)"
            R"("looping":{"type":2,"lt":"1h"},"class":0})");
  SeriesT back;
  back.offset = 99;
  ASSERT_TRUE(back.UnmarshalJSON(s.MarshalJSON()));
  EXPECT_EQ(back.Id, 42);
  EXPECT_EQ(back.Name, "a<b");
  EXPECT_EQ(back.offset, 99);
  EXPECT_FALSE(back.UnmarshalJSON(R"({"id":42})"));
  EXPECT_FALSE(back.UnmarshalJSON(R"({"id":"4x"})"));
  ASSERT_TRUE(back.UnmarshalJSON(R"({"id":""})"));
  EXPECT_EQ(back.Id, 0);
}

}  // namespace
}  // namespace korvald::velkorn
