#include "Velkorn/bases.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/base_status.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/repair.h"
#include "Velkorn/test_files.h"
#include "base_fs/fault_env.h"
#include "cust_error/catalogue.h"
#include "project/project.h"
#include "testing/poll.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;
using namespace testing_engine;

// A registry with its catalogue store and main folder in a fresh folder.
class BasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_main_ = config::MainPath;
    saved_db_path_ = config::Cfg.DbPath();
    config::MainPath = dir.str() + "/";
    config::Cfg.SetDbPath((dir / "db").string());
    OpenStore();
  }
  void TearDown() override {
    for (auto& b : reg->GetList()) {
      if (auto db = b->Db()) (void)db->Close();
    }
    project::Prj.DB.reset();
    config::MainPath = saved_main_;
    config::Cfg.SetDbPath(saved_db_path_);
  }
  void OpenStore() {
    auto db = zelt::PlenvarT::Open((dir / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    ASSERT_TRUE(db);
    project::Prj.DB = *db;
  }
  static BaseRecordT Rec(const std::string& name, const std::string& path,
                         const std::string& fsType = "fs") {
    BaseRecordT r;
    r.Name = name;
    r.Path = path;
    r.FsType = fsType;
    r.DataSize = 4;
    r.DbSize = "10mb";
    return r;
  }
  bool Stored(const std::string& name) { return fs::exists(dir / "cfg/bases" / name); }
  // The names of the files in a folder.
  static std::set<std::string> Files(const fs::path& p) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(p)) out.insert(e.path().filename().string());
    return out;
  }

  korvald::testing::TestDir dir{"bases"};
  std::unique_ptr<BasesT> reg = std::make_unique<BasesT>();
  std::string saved_main_, saved_db_path_;
};

TEST_F(BasesTest, AddMakesDataFileWithInfoBlockAndStoresTheRecord) {
  BaseRecordT r = Rec("main", "");
  r.DataSize = 0;
  ASSERT_TRUE(reg->Add(r));
  auto b = reg->Get("main");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Path, (dir / "db/main").string());  // empty path: db_path / name
  EXPECT_EQ((*b)->DataSize, 200);
  EXPECT_EQ((*b)->Uid.substr(0, 1), "s");
  auto bytes = testing::ReadFile(dir / "db/main/main.db");
  ASSERT_EQ(bytes.size(), 4050u);
  EXPECT_EQ(testing::I64At(bytes, 0), 1);
  EXPECT_EQ(testing::I64At(bytes, 16), 200);
  EXPECT_TRUE(Stored("main"));
  auto again = reg->Add(r);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(cust_error::BaseAlreadyExist));
}

// Bad names and folders get their coded error and leave nothing on disk.
TEST_F(BasesTest, RefusedNamesAndFoldersChangeNothing) {
  struct Case {
    std::string name, path;
    const cust_error::PrjError& want;
  };
  const std::string d = dir.str();
  const Case cases[] = {
      {"", d + "/x", cust_error::IncorrectBaseName},
      {"a\x01", d + "/x", cust_error::IncorrectBaseName},
      {"a/b", d + "/x", cust_error::IncorrectBaseName},
      {"ok", d + "/cfg/x", cust_error::BaseInvalidPath},
      {"ok", d + "/client", cust_error::BaseInvalidPath},
      {"ok", "/etc/korvald-x", cust_error::BaseInvalidPath},
      {"ok", d, cust_error::BaseInvalidPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.path);
    auto st = reg->Add(Rec(c.name, c.path));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(c.want)) << st.error().Message();
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "cfg/x"));
  EXPECT_FALSE(fs::exists(dir / "cfg/bases"));
  EXPECT_TRUE(reg->GetList().empty());
  auto big = reg->Add(Rec("big", d + "/big"));
  ASSERT_TRUE(big);
  BaseRecordT huge = Rec("huge", d + "/huge");
  huge.DbSize = "15e";
  auto st = reg->Add(huge);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("value out of range"), std::string::npos);
}

// The first connect opens and announces; later ones only count; the last disconnect closes.
TEST_F(BasesTest, ConnectAndDisconnectCountOpenAndClose) {
  ASSERT_TRUE(reg->Add(Rec("c", dir.str() + "/c")));
  auto b = *reg->Get("c");
  auto rec = std::make_shared<Recorder>();
  const int64_t key = event::Event().Attach(rec);
  ASSERT_TRUE(reg->Connect("c", key));
  auto db = b->Db();
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(dir / "c/c.lock"));
  ASSERT_TRUE(reg->Connect("c", -1));
  EXPECT_EQ(b->Db(), db);
  EXPECT_EQ(b->GetConnectionsCount(), 2);
  auto got = rec->Take();
  // Each connect: to all (status 1); the first, made with the session's key, also to it (3).
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Event["p"]["status"], 1);
  EXPECT_EQ(got[1].Event["p"]["status"], 3);
  EXPECT_EQ(got[2].Event["p"]["status"], 1);

  auto busy = reg->Remove("c");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(cust_error::BaseInUsed));
  auto moved = reg->Move("c", "d", dir.str() + "/d");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(cust_error::BaseCannotByMoved));

  ASSERT_TRUE(reg->Disconnect("c", key));
  EXPECT_TRUE(b->Db());
  got = rec->Take();
  ASSERT_EQ(got.size(), 1u);  // only to its own session
  ASSERT_TRUE(reg->Disconnect("c", -1));
  EXPECT_FALSE(b->Db());
  EXPECT_TRUE(db->IsClose());
  EXPECT_FALSE(fs::exists(dir / "c/c.lock"));
  got = rec->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Event["p"]["status"], 0);
  event::Event().Detach(key);

  auto unknown = reg->Connect("nope", -1);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(cust_error::IncorrectBaseName));
}

// Readers hold a record's lock briefly, and a connect waits for them; only a holder that keeps it
// past the bound (a repair), or a base marked busy, makes a connect answer BaseBusy.
TEST_F(BasesTest, ConnectWaitsForABriefHolderOfTheRecordLock) {
  ASSERT_TRUE(reg->Add(Rec("c", dir.str() + "/c")));
  auto b = *reg->Get("c");
  auto holdWhile = [&](auto&& whileHeld) {
    std::latch locked(1);
    std::latch done(1);
    std::jthread holder([&] {
      std::lock_guard lk(b->mx);
      locked.count_down();
      whileHeld(done);
    });
    locked.wait();
    auto st = reg->Connect("c", -1);
    done.count_down();
    return st;
  };
  // Held until the connect is under way (it holds the registry lock while it waits for the
  // record's), a moment more, then released.
  auto st = holdWhile([&](std::latch&) {
    EXPECT_TRUE(korvald::testing::PollUntil([&] {
      if (!reg->mtx.try_lock_shared()) return true;
      reg->mtx.unlock_shared();
      return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(b->GetConnectionsCount(), 1);
  EXPECT_TRUE(b->Db());

  // Held until the connect has given up.
  reg->connectWait = std::chrono::milliseconds(20);
  st = holdWhile([](std::latch& done) { done.wait(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::BaseBusy));
  EXPECT_EQ(b->GetConnectionsCount(), 1);

  // A repair runs: busy whatever the lock.
  ASSERT_TRUE(reg->Disconnect("c", -1));
  {
    std::lock_guard lk(b->mx);
    b->Status = SetStatus(b->Status, BASE_BUSY);
  }
  st = reg->Connect("c", -1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cust_error::BaseBusy));
  EXPECT_FALSE(b->Db());
  EXPECT_EQ(b->GetConnectionsCount(), 0);
}

// Records the events, and heals the file layer once the base is announced broken: that is
// before the failed close starts the base's repair, which then finds the files let through.
class HealWhenBroken : public Recorder {
 public:
  explicit HealWhenBroken(base_fs::FaultEnv& env) : env_(env) {}
  void Notify(const std::shared_ptr<const event::EventT>& ev) override {
    Recorder::Notify(ev);
    auto event = ev->Event;  // a copy: a missing key reads as null
    const auto& status = event["p"]["status"];
    if (status.is_number_integer() && HasStatus(status.get<int64_t>(), BASE_CORRUPTED)) env_.Heal();
  }

 private:
  base_fs::FaultEnv& env_;
};

// A last disconnect whose close fails to write back (the fault-injecting file layer refuses the
// index save) leaves the base broken at once, as after a crash: marked, announced, refused, and
// with automatic repairs on repaired in the background, after which it opens with its rows. It
// used to look closed and sound until the next open found the marker.
TEST_F(BasesTest, FailedCloseLeavesTheBaseBrokenAtOnce) {
  const bool autoRepair = config::Cfg.BaseAutoRepair();
  std::array<base_fs::FaultEnv, 2> envs;
  struct Waited {
    ~Waited() { WaitRepairs(); }  // before the file layers go, however the test ends
  } waited;
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "automatic repair" : "no automatic repair");
    config::Cfg.SetBaseAutoRepair(repair);
    const std::string name = repair ? "r" : "n";
    ASSERT_TRUE(reg->Add(Rec(name, dir.str() + "/" + name)));
    auto b = *reg->Get(name);
    base_fs::FaultEnv& env = envs[repair];
    b->env = &env;
    ASSERT_TRUE(reg->Connect(name, -1));
    AddSeries(*b->Db(), 1);
    ASSERT_TRUE(Put(*b->Db(), 1, 5, 7));
    auto rec = std::make_shared<HealWhenBroken>(env);
    const int64_t key = event::Event().Attach(rec);
    env.FailFrom(1);  // the last block's write goes through, the index save does not
    cust_error::Status closed;
    EXPECT_TRUE(reg->Disconnect(name, -1, &closed));
    EXPECT_FALSE(closed);  // told to the one who closed it
    EXPECT_FALSE(b->Db());
    bool announced = false;
    for (const auto& e : rec->Take()) {
      announced = announced || HasStatus(e.Event["p"]["status"].get<int64_t>(), BASE_CORRUPTED);
    }
    EXPECT_TRUE(announced);
    event::Event().Detach(key);
    if (!repair) {
      EXPECT_TRUE(HasStatus(b->Status, BASE_CORRUPTED));
      auto st = reg->Connect(name, -1);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(cust_error::BaseCorrupted));
      continue;
    }
    WaitRepairs();
    EXPECT_FALSE(HasStatus(b->Status, BASE_CORRUPTED));
    ASSERT_TRUE(reg->Connect(name, -1));
    ASSERT_TRUE(b->Db());
    EXPECT_EQ(ReadAll(*b->Db(), 1), (Rows{{5, 7}}));
    ASSERT_TRUE(reg->Disconnect(name, -1));
  }
  config::Cfg.SetBaseAutoRepair(autoRepair);
}

// Regression: a base whose repair failed because the system refused its files (a full disk)
// stayed broken after the cause was gone, until a repair was asked for by hand. Such a repair is
// tried again once its wait has passed (the test lets the wait pass), and a failure for a cause in
// the base's own files is not.
TEST_F(BasesTest, RepairThatTheSystemRefusedIsTriedAgain) {
  const bool autoRepair = config::Cfg.BaseAutoRepair();
  config::Cfg.SetBaseAutoRepair(true);
  base_fs::FaultEnv env;
  struct Waited {
    ~Waited() { WaitRepairs(); }
  } waited;
  ASSERT_TRUE(reg->Add(Rec("r", dir.str() + "/r")));
  auto b = *reg->Get("r");
  b->env = &env;
  ASSERT_TRUE(reg->Connect("r", -1));
  AddSeries(*b->Db(), 1);
  ASSERT_TRUE(Put(*b->Db(), 1, 5, 7));
  env.FailFrom(1);  // the close cannot save the index, nor the repair that follows it
  ASSERT_TRUE(reg->Disconnect("r", -1));
  WaitRepairs();
  auto statusOf = [&] {
    std::lock_guard lk(b->mx);
    return b->Status;
  };
  auto refused = [&] {
    auto st = reg->Connect("r", -1);
    return !st && st.error().Is(cust_error::BaseCorrupted);
  };
  ASSERT_TRUE(HasStatus(statusOf(), BASE_CORRUPTED));
  env.Heal();
  EXPECT_TRUE(refused());  // the wait has not passed: no repair yet
  EXPECT_FALSE(HasStatus(statusOf(), BASE_BUSY));
  WaitRepairs();
  EXPECT_TRUE(HasStatus(statusOf(), BASE_CORRUPTED));
  {
    std::lock_guard lk(b->mx);
    ASSERT_TRUE(b->repairRetryAt);
    b->repairRetryAt = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(refused());  // starts the repair
  WaitRepairs();
  ASSERT_TRUE(reg->Connect("r", -1));
  EXPECT_EQ(ReadAll(*b->Db(), 1), (Rows{{5, 7}}));
  ASSERT_TRUE(reg->Disconnect("r", -1));

  // A data file of another format: broken for a cause of its own, never tried again.
  ASSERT_TRUE(reg->Add(Rec("odd", dir.str() + "/odd")));
  std::fstream(dir / "odd" / "odd.db", std::ios::in | std::ios::out | std::ios::binary) << "junk";
  auto odd = *reg->Get("odd");
  EXPECT_FALSE(reg->Connect("odd", -1));
  std::lock_guard lk(odd->mx);
  EXPECT_TRUE(HasStatus(odd->Status, BASE_CORRUPTED));
  EXPECT_FALSE(odd->repairRetryAt);
  config::Cfg.SetBaseAutoRepair(autoRepair);
}

// Regression: a side file the system would not open (no permission: here the fault-injecting
// file layer) marked the base broken, as if its index were corrupt. The open now fails with the
// system's error, the base stays as it was, and the next open after the cause is gone succeeds.
TEST_F(BasesTest, FileTheSystemRefusesIsNoBrokenBase) {
  base_fs::FaultEnv env;
  ASSERT_TRUE(reg->Add(Rec("p", dir.str() + "/p")));
  auto b = *reg->Get("p");
  b->env = &env;
  env.FailOpens(true);
  auto st = reg->Connect("p", -1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "injected fault");
  {
    std::lock_guard lk(b->mx);
    EXPECT_EQ(b->Status, 0);
  }
  env.FailOpens(false);
  ASSERT_TRUE(reg->Connect("p", -1));
  ASSERT_TRUE(reg->Disconnect("p", -1));
}

// Rows written through a connection are there after the last disconnect and a new connect.
TEST_F(BasesTest, RowsSurviveDisconnectAndReconnect) {
  ASSERT_TRUE(reg->Add(Rec("w", dir.str() + "/w", "fs_mp")));
  ASSERT_TRUE(reg->Connect("w", -1));
  auto db = (*reg->Get("w"))->Db();
  AddSeries(*db, 3);
  for (int64_t t = 0; t < 30; ++t) ASSERT_TRUE(Put(*db, 3, t, t * 2));
  ASSERT_TRUE(reg->Disconnect("w", -1));
  ASSERT_TRUE(reg->Connect("w", -1));
  db = (*reg->Get("w"))->Db();
  Rows want;
  for (int64_t t = 0; t < 30; ++t) want[t] = t * 2;
  EXPECT_EQ(ReadAll(*db, 3), want);
  ASSERT_TRUE(reg->Disconnect("w", -1));
}

// Remove and Move touch a base's files by their exact names: bases whose names differ by one
// character, or hold "?" or "[", lose nothing.
TEST_F(BasesTest, RemoveAndMoveActOnExactNames) {
  const std::string f = dir.str() + "/shared";
  for (std::string n : {"a?", "a[", "ab", "a"}) {
    ASSERT_TRUE(reg->Add(Rec(n, f, "fs_mp")));
    ASSERT_TRUE(reg->Connect(n, -1));  // makes .bmi, .srd, .dmi
    ASSERT_TRUE(reg->Disconnect(n, -1));
  }
  const auto all = Files(f);
  ASSERT_TRUE(all.count("a?.p0") && all.count("a[.bmi") && all.count("ab.srd") &&
              all.count("a.dmi"));
  testing::WriteFile(f + "/a.p12", {1});  // a second chunk of "a"

  ASSERT_TRUE(reg->Remove("a?"));
  auto left = Files(f);
  for (const char* ext : {".p0", ".bmi", ".srd", ".dmi"}) {
    EXPECT_FALSE(left.count(std::string("a?") + ext));
    EXPECT_TRUE(left.count(std::string("ab") + ext));
    EXPECT_TRUE(left.count(std::string("a[") + ext));
    EXPECT_TRUE(left.count(std::string("a") + ext));
  }
  EXPECT_FALSE(Stored("a?"));
  EXPECT_FALSE(reg->Get("a?"));

  // "a" moves with both chunks and a stale marker; "ab" and "a[" stay put.
  testing::WriteFile(f + "/a.lock", {});
  ASSERT_TRUE(reg->Move("a", "z", dir.str() + "/moved"));
  EXPECT_EQ(Files(dir / "moved"),
            (std::set<std::string>{"z.p0", "z.p12", "z.bmi", "z.srd", "z.dmi", "z.lock"}));
  left = Files(f);
  EXPECT_FALSE(left.count("a.p0") || left.count("a.p12") || left.count("a.lock"));
  EXPECT_TRUE(left.count("ab.p0") && left.count("a[.p0"));
  EXPECT_TRUE(Stored("z"));
  EXPECT_FALSE(Stored("a"));
  ASSERT_TRUE(reg->Get("z"));
  EXPECT_EQ((*reg->Get("z"))->Path, dir.str() + "/moved");

  // A move onto files that exist already moves nothing.
  auto clash = reg->Move("ab", "a[", f);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(cust_error::BaseAlreadyExist));
  testing::WriteFile(dir / "moved/y.bmi", {});
  auto onto = reg->Move("ab", "y", dir.str() + "/moved");
  ASSERT_FALSE(onto);
  EXPECT_TRUE(Files(f).count("ab.p0"));
  auto badName = reg->Move("ab", "", f);
  ASSERT_FALSE(badName);
  EXPECT_TRUE(badName.error().Is(cust_error::IncorrectBaseName));
}

// The tag groups of a base ride along with a rename: every group and member document lands
// under the new name with "baseName" rewritten, other values as stored, and the old folder goes.
// A failure at any later step puts files and groups back as they were.
class BaseGroupsTest : public BasesTest {
 protected:
  void SetUp() override {
    BasesTest::SetUp();
    ASSERT_TRUE(reg->Add(Rec("a", dir.str() + "/a", "fs")));
    auto& db = *project::Prj.DB;
    ASSERT_TRUE(db.NewInsert().To("grp/a").Insert(zelt::structs::Doc{
        {"id", "g1"}, {"baseName", "a"}, {"name", "pumps"}, {"comment", "n"}, {"TagRefs", {}}}));
    ASSERT_TRUE(db.NewInsert()
                    .To("grp/a/.g1")
                    .Insert(zelt::structs::Doc{{"id", "l1"}, {"baseName", "a"}, {"seriesId", 42}}));
    ASSERT_TRUE(db.NewInsert().To("grp/a").Insert(zelt::structs::Doc{
        {"id", "g2"}, {"baseName", "a"}, {"name", "empty"}, {"comment", ""}, {"TagRefs", {}}}));
  }
  // A stored document, its keys in the order the file holds them.
  std::string Doc(const std::string& rel) {
    std::ifstream in(dir / "cfg" / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::ordered_json::parse(ss.str()).dump();
  }
  // The groups of the fixture under `base`; `written` when a move wrote them, in the keys' order
  // of a group and a member record (the fixture stored them in ascending key order).
  void ExpectGroupsUnder(const std::string& base, bool written) {
    const std::string g1 =
        R"({"id":"g1","baseName":")" + base + R"(","name":"pumps","comment":"n","TagRefs":null})";
    const std::string l1 = R"({"id":"l1","baseName":")" + base + R"(","seriesId":42})";
    auto same = [&](const std::string& rel, const std::string& want) {
      if (written) {
        EXPECT_EQ(Doc(rel), want);
      } else {
        EXPECT_EQ(nlohmann::json::parse(Doc(rel)), nlohmann::json::parse(want));
      }
    };
    same("grp/" + base + "/g1", g1);
    same("grp/" + base + "/.g1/l1", l1);
    EXPECT_TRUE(fs::exists(dir / "cfg/grp" / base / "g2"));
  }
};

TEST_F(BaseGroupsTest, RenameCarriesGroupsAndMembers) {
  ASSERT_TRUE(reg->Move("a", "b", dir.str() + "/b"));
  ExpectGroupsUnder("b", true);
  EXPECT_FALSE(fs::exists(dir / "cfg/grp/a"));
  EXPECT_TRUE(fs::exists(dir / "b/b.db"));
  // The store answers from the new folder as well (its caches follow the copy).
  auto rows = project::Prj.DB->NewSelect().From("grp/b/.g1").Select();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Data->at("baseName"), "b");
  // A move that keeps the name leaves the groups where they are.
  ASSERT_TRUE(reg->Move("b", "b", dir.str() + "/c"));
  ExpectGroupsUnder("b", true);
  EXPECT_TRUE(fs::exists(dir / "c/b.db"));
}

TEST_F(BaseGroupsTest, FailedStoreUpdateUndoesFilesAndGroups) {
  // A stray record under the new name: the rename of the base record is refused.
  ASSERT_TRUE(project::Prj.DB->NewInsert().To("bases").Insert(zelt::structs::Doc{{"name", "b"}}));
  auto st = reg->Move("a", "b", dir.str() + "/b");
  ASSERT_FALSE(st);
  ExpectGroupsUnder("a", false);
  EXPECT_FALSE(fs::exists(dir / "cfg/grp/b"));
  EXPECT_TRUE(fs::exists(dir / "a/a.db"));
  EXPECT_FALSE(fs::exists(dir / "b/b.db"));
  auto a = reg->Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Name, "a");
  EXPECT_EQ((*a)->Path, dir.str() + "/a");
}

TEST_F(BaseGroupsTest, GroupThatCannotBeCopiedUndoesTheMove) {
  // A group whose name is no text: the copy fails part-way.
  ASSERT_TRUE(project::Prj.DB->NewInsert().To("grp/a").Insert(
      zelt::structs::Doc{{"id", "g3"}, {"baseName", "a"}, {"name", 5}, {"comment", ""}}));
  // Leftovers of an earlier base "b" are dropped by the copy, not merged into it.
  ASSERT_TRUE(project::Prj.DB->NewInsert().To("grp/b").Insert(zelt::structs::Doc{{"id", "old"}}));
  ASSERT_FALSE(reg->Move("a", "b", dir.str() + "/b"));
  ExpectGroupsUnder("a", false);
  EXPECT_FALSE(fs::exists(dir / "cfg/grp/b"));
  EXPECT_TRUE(fs::exists(dir / "a/a.db"));
  EXPECT_TRUE(Stored("a"));
  EXPECT_FALSE(Stored("b"));
}

// Remove drops the groups only once every file of the base is gone.
TEST_F(BaseGroupsTest, RemoveKeepsGroupsWhileFilesRemain) {
  // A file of the base that cannot be deleted: a folder with something in it.
  fs::create_directories(dir / "a/a.bmi/x");
  ASSERT_FALSE(reg->Remove("a"));
  ExpectGroupsUnder("a", false);
  EXPECT_TRUE(Stored("a"));
  fs::remove_all(dir / "a/a.bmi");
  ASSERT_TRUE(reg->Remove("a"));
  EXPECT_FALSE(fs::exists(dir / "cfg/grp/a"));
  EXPECT_FALSE(fs::exists(dir / "a/a.db"));
}

// A first start with an empty collection imports "bases.json", stores it and deletes the file;
// the next start reads the collection. Status is cleared at every start.
TEST_F(BasesTest, InitImportsLegacyFileOnce) {
  const std::string legacy = dir.str() + "/bases.json";
  {
    std::ofstream out(legacy);
    out << R"({"List":{"old":{"uid":"s1","name":"old","path":")" << dir.str()
        << R"(/old","data_size":4,"status":12,"looping":{"type":2,"lt":"1h"},"db_size":"1gb"}}})";
  }
  ASSERT_TRUE(reg->Init());
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(Stored("old"));
  auto b = reg->Get("old");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Status, 0);
  EXPECT_EQ((*b)->FsType, "fs_mp");
  EXPECT_EQ((*b)->Looping.LifeTime, std::chrono::hours(1));

  BasesT next;
  ASSERT_TRUE(next.Init());
  auto again = next.Get("old");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Uid, "s1");
  EXPECT_EQ((*again)->DbSize, "1gb");
}

// A stored record that cannot be read (torn, or not a base record) leaves only its base out: the
// others serve, the damaged one is listed as broken under its name, every call on it answers an
// error naming the document, and nothing is written over the document or near the base's files.
TEST_F(BasesTest, InitLeavesOutABaseWhoseRecordCannotBeRead) {
  for (const char* n : {"good", "torn", "alien"}) {
    ASSERT_TRUE(reg->Add(Rec(n, (dir / n).string())));
  }
  const fs::path torn = dir / "cfg/bases/torn";
  const fs::path alien = dir / "cfg/bases/alien";
  std::vector<uint8_t> bytes = testing::ReadFile(torn);
  bytes.resize(bytes.size() / 2);
  testing::WriteFile(torn, bytes);
  testing::WriteFile(alien, {'{', '"', 'n', 'a', 'm', 'e', '"', ':', '5', '}'});
  const auto tornFiles = Files(dir / "torn");

  OpenStore();  // a restart: nothing cached
  BasesT next;
  ASSERT_TRUE(next.Init());
  ASSERT_TRUE(next.Get("good"));
  ASSERT_TRUE(next.Connect("good", -1));
  ASSERT_TRUE(next.Disconnect("good", -1));
  ASSERT_EQ(next.GetList().size(), 3u);
  for (const auto& [name, doc] : {std::pair{"torn", torn}, std::pair{"alien", alien}}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> stored = testing::ReadFile(doc);
    auto b = next.List.at(name);
    EXPECT_EQ(b->Status, SetStatus(0, BASE_CORRUPTED));
    const std::string prefix = doc.string() + ": ";  // clang 14 captures no structured binding
    auto names_doc = [&](const cust_error::Status& st) {
      return !st && st.error().Message().rfind(prefix, 0) == 0;
    };
    auto got = next.Get(name);
    EXPECT_TRUE(!got && got.error().Message().rfind(doc.string() + ": ", 0) == 0);
    EXPECT_TRUE(names_doc(next.Connect(name, -1)));
    EXPECT_TRUE(names_doc(next.Remove(name)));
    EXPECT_TRUE(names_doc(next.Move(name, "elsewhere", (dir / "elsewhere").string())));
    {
      std::lock_guard lk(b->mx);
      EXPECT_TRUE(names_doc(b->Update()));
    }
    EXPECT_TRUE(
        next.Add(Rec(name, (dir / "new").string())).error().Is(cust_error::BaseAlreadyExist));
    EXPECT_EQ(testing::ReadFile(doc), stored);
  }
  EXPECT_EQ(Files(dir / "torn"), tornFiles);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace korvald::velkorn
