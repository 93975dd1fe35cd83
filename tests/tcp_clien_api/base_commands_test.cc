// The base commands over the command loop: open and close with one holding per base name, the
// base description of info and list, create, update and remove with their exact replies, their
// refusals, their events and the files they leave on disk.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/bases.h"
#include "event/event_system.h"
#include "tcp_clien_api/base_fixture.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/dispatcher.h"
#include "tcp_clien_api/event_recorder.h"
#include "tcp_clien_api/serve.h"
#include "testing/poll.h"

namespace korvald::tcp_clien_api {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Cat;
using testing::Cmd;
using testing::Data;
using testing::ErrorBytes;
using testing::I64;
using testing::kAck;
using testing::Serve;
using testing::Text;

struct Desc {
  std::string name, path, comment;
  int64_t status = 0;
  uint8_t loop = 0;
  std::string lt, size, fs;
  bool autoAdd = false, autoSave = false;
  std::string duration, interval;
};

// A base with no property but its folder, size text and fs type.
Desc Bare(const std::string& name, const std::string& path, const std::string& size,
          const std::string& fs) {
  Desc d;
  d.name = name;
  d.path = path;
  d.size = size;
  d.fs = fs;
  return d;
}

Bytes Description(const Desc& d) {
  return Cat({Text(d.name),
              Text(d.path),
              Text(d.comment),
              I64(d.status),
              {d.loop},
              Text(d.lt),
              Text(d.size),
              Text(d.fs),
              {uint8_t(d.autoAdd)},
              {uint8_t(d.autoSave)},
              Text(d.duration),
              Text(d.interval)});
}

Bytes Open(int64_t id, const std::string& name) {
  return Cmd(BaseOpen, Cat({I64(id), Text(name)}));
}
Bytes Close(int64_t id) { return Cmd(BaseClose, I64(id)); }
Bytes Info(const std::string& name) { return Cmd(BaseGetInfo, Text(name)); }

using testing::EventRecorder;

// One logged-in connection whose state lasts across several runs of the command loop.
class Conn {
 public:
  Bytes Run(const Bytes& wire) { return Serve(wire, "admin", buffer); }
  // The command loop over the bytes of `s`, until they run out.
  asio::awaitable<int> Loop(testing::FakeStream& s) {
    return testing::CommandLoop(s, "admin", buffer);
  }
  BufferT buffer;
};

class BaseCommandsTest : public testing::BaseFixture {
 protected:
  void SetUp() override {
    BaseFixture::SetUp();
    recorder_ = std::make_shared<EventRecorder>();
    key_ = event::Event().Attach(recorder_);
  }
  void TearDown() override {
    event::Event().Detach(key_);
    BaseFixture::TearDown();
  }

  static std::shared_ptr<velkorn::BaseT> Base(const std::string& name) {
    auto b = velkorn::Bases.Get(name);
    return b ? *b : nullptr;
  }
  // The description MakeBase gives a base.
  Desc Made(const std::string& name) {
    Desc d;
    d.name = name;
    d.path = (dir_ / "db" / name).string();
    d.size = "64mb";
    d.fs = "fs";
    return d;
  }
  std::set<std::string> Files(const fs::path& p) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(p)) out.insert(e.path().filename().string());
    return out;
  }

  std::shared_ptr<EventRecorder> recorder_;
  int64_t key_ = -1;
};

// Base ids of one base share one holding: a second id takes no second connection, closing one
// id keeps the base open for the other, the last close closes it.
TEST_F(BaseCommandsTest, OpenAndCloseShareOneHoldingPerBase) {
  MakeBase("plant");
  Conn c;
  EXPECT_EQ(c.Run(Cat({Open(5, "plant"), Open(6, "plant"), Open(5, "plant")})),
            Cat({kAck, kAck, ErrorBytes("#10017 base id is already used")}));
  auto plant = Base("plant");
  EXPECT_EQ(plant->GetConnectionsCount(), 1);
  ASSERT_EQ(c.buffer.Dbs.size(), 2u);
  const int64_t key = c.buffer.Dbs.at(5).key;
  EXPECT_EQ(c.buffer.Dbs.at(6).key, key);
  EXPECT_EQ(DBs().TEST_Count(key), 1);
  EXPECT_EQ(c.buffer.dbName.at("plant"), 2);
  EXPECT_EQ(c.buffer.Dbs.at(5).Db, plant->Db());

  // The open base shows BASE_CONNECTED.
  Desc d = Made("plant");
  d.status = 1;
  EXPECT_EQ(c.Run(Cat({Close(5), Info("plant")})), Cat({kAck, Data(Description(d))}));
  EXPECT_TRUE(plant->Db());
  EXPECT_EQ(DBs().TEST_Count(key), 1);
  EXPECT_EQ(c.Run(Cat({Close(6), Close(6), Close(9), Cmd(BaseClose, {})})),
            Cat({kAck, ErrorBytes("#10011 incorrect base id"),
                 ErrorBytes("#10011 incorrect base id"), ErrorBytes("#10011 incorrect base id")}));
  EXPECT_FALSE(plant->Db());
  EXPECT_EQ(plant->GetConnectionsCount(), 0);
  EXPECT_EQ(DBs().TEST_Count(key), 0);
  EXPECT_TRUE(c.buffer.Dbs.empty());
  EXPECT_TRUE(c.buffer.dbName.empty());

  // Reopened after the last close: a fresh holding.
  EXPECT_EQ(c.Run(Open(1, "plant")), kAck);
  EXPECT_EQ(plant->GetConnectionsCount(), 1);
  EXPECT_EQ(c.Run(Close(1)), kAck);
  EXPECT_FALSE(plant->Db());
  EXPECT_TRUE(recorder_->Take().empty());  // opening and closing publish no catalogue event
}

asio::awaitable<void> SetAfterATick(std::atomic<bool>& flag) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  flag = true;
}

// The queue writer holds the connection's lock for the whole of a packet: an open waits for it
// off the network thread, which goes on serving other work meanwhile.
TEST_F(BaseCommandsTest, OpenWaitsForTheConnectionLockOffTheNetworkThread) {
  MakeBase("plant");
  Conn c;
  testing::FakeStream s(Open(1, "plant"));
  asio::io_context io;
  std::atomic<bool> served{false};
  std::unique_lock held(c.buffer.mtx);  // a packet being applied
  auto done = asio::co_spawn(io, c.Loop(s), asio::use_future);
  asio::co_spawn(io, SetAfterATick(served), asio::detached);
  std::thread net([&] { io.run(); });
  EXPECT_TRUE(korvald::testing::PollUntil([&] { return served.load(); }))
      << "the network thread waited for the connection's lock";
  // The open itself still waits.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held.unlock();
  net.join();
  done.get();
  EXPECT_EQ(s.out(), kAck);
  EXPECT_EQ(c.buffer.Dbs.count(1), 1u);
  EXPECT_EQ(c.Run(Close(1)), kAck);
  EXPECT_FALSE(Base("plant")->Db());
}

TEST_F(BaseCommandsTest, OpenRefusals) {
  MakeBase("plant");
  Conn c;
  EXPECT_EQ(
      c.Run(Cat({Open(1, "nowhere"), Cmd(BaseOpen, {}), Cmd(BaseOpen, I64(1)),
                 Cmd(BaseOpen, {1, 2, 3})})),
      Cat({ErrorBytes("#11002 incorrect base name"), ErrorBytes("#10011 incorrect base id"),
           ErrorBytes("#10010 incorrect base name"), ErrorBytes("#10011 incorrect base id")}));
  EXPECT_TRUE(c.buffer.Dbs.empty());
  EXPECT_TRUE(c.buffer.dbName.empty());
  // A refused open holds nothing: the base can be removed.
  EXPECT_TRUE(velkorn::Bases.Remove("plant"));
}

TEST_F(BaseCommandsTest, InfoAndListDescribeBases) {
  EXPECT_EQ(Serve({BaseGetList}, "plain"), Data(I64(0)));
  EXPECT_EQ(Serve(Cat({Info("plant"), Cmd(BaseGetInfo, {})}), "plain"),
            Cat({ErrorBytes("base not found"), ErrorBytes("#10010 incorrect base name")}));
  MakeBase("plant");
  MakeBase("mill", 4, "fs_mp");
  {
    auto mill = Base("mill");
    std::lock_guard lk(mill->mx);
    mill->Comment = "north";
    mill->Looping.Type = 2;
    mill->Looping.Lt = "7d";
    mill->AutoAddSeries = true;
    mill->AutoSave = true;
    mill->AutoSaveDuration = "1m";
    mill->AutoSaveInterval = "10s";
  }
  Desc mill = Made("mill");
  mill.comment = "north";
  mill.loop = 2;
  mill.lt = "7d";
  mill.fs = "fs_mp";
  mill.autoAdd = mill.autoSave = true;
  mill.duration = "1m";
  mill.interval = "10s";
  EXPECT_EQ(Serve(Info("mill"), "plain"), Data(Description(mill)));
  // The list is in no particular order: take it in the registry's.
  Bytes list = I64(2);
  for (const auto& b : velkorn::Bases.GetList()) {
    list = Cat({list, Description(b->Name == "mill" ? mill : Made("plant"))});
  }
  // A repair of a closed base changes nothing a description shows; an account without the
  // permission has its request consumed and refused.
  EXPECT_EQ(Serve(Cat({{BaseGetList}, Cmd(BaseRepair, Text("mill")), {BaseGetList}}), "admin"),
            Cat({Data(list), kAck, Data(list)}));
  EXPECT_EQ(Serve(Cat({Cmd(BaseRepair, Text("mill")), {BaseGetList}}), "plain"),
            Cat({ErrorBytes("#13006 permission denied"), Data(list)}));
}

TEST_F(BaseCommandsTest, CreateStoresTheBaseAndAnnouncesIt) {
  const std::string folder = (dir_ / "bases").string();
  Bytes full = Cat({Text("plant"),
                    Text("line 1"),
                    Text(folder),
                    Text("fs"),
                    Text("64mb"),
                    {2},
                    Text("1h"),
                    {1},
                    {1},
                    Text("1m"),
                    Text("10s")});
  EXPECT_EQ(Serve(Cmd(BaseCreate, full), "admin"), kAck);
  Desc d{"plant", folder, "line 1", 0, 2, "1h", "64mb", "fs", true, true, "1m", "10s"};
  EXPECT_EQ(Serve(Info("plant"), "plain"), Data(Description(d)));
  // A data file that opens with the info block of 200 rows per block.
  EXPECT_EQ(fs::file_size(dir_ / "bases/plant.db"), 200u * 20 + 50);
  EXPECT_TRUE(fs::exists(dir_ / "cfg/bases/plant"));
  EXPECT_EQ(Base("plant")->Looping.LifeTime, std::chrono::hours(1));
  EXPECT_EQ(recorder_->Take(),
            std::vector<std::string>{
                R"({"type":0,"event":{"cmd":"addBase","id":"","p":{"BaseInst":{"name":"plant",)"
                R"("comment":"line 1","path":")" +
                folder +
                R"(","fs":"fs","db_size":"64mb","looping":{"type":2,"lt":"1h"},)"
                R"("auto_save":true,"auto_add_series":true,"auto_save_duration":"1m",)"
                R"("auto_save_interval":"10s"}},"code":0,"desc":""}})"});

  // Defaults: the folder db_path, fs type "fs_mp"; the event names them as decided.
  EXPECT_EQ(Serve(Cmd(BaseCreate, Cat({Text("mill"), Text(""), Text(""), Text(""), Text("1mb")})),
                  "admin"),
            kAck);
  Desc m = Bare("mill", config::Cfg.DbPath(), "1mb", "fs_mp");
  EXPECT_EQ(Serve(Info("mill"), "plain"), Data(Description(m)));
  EXPECT_TRUE(fs::exists(dir_ / "db/mill.p0"));
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("path":")" + config::Cfg.DbPath() +
                           R"(","fs":"fs_mp","db_size":"1mb","looping":{"type":0,"lt":""},)"
                           R"("auto_save":false,"auto_add_series":false,)"
                           R"("auto_save_duration":"","auto_save_interval":""})"),
            std::string::npos)
      << events[0];

  // A name alone asks for the default limit of 500GB: created where the volume has room.
  const bool room = velkorn::FreeSpace(dir_.str()) >= (uint64_t{500} << 30);
  EXPECT_EQ(Serve(Cmd(BaseCreate, Text("bare")), "admin"),
            room ? kAck : ErrorBytes("#10003 no free disk space"));
}

// Refused creations leave no record, no folder and no event.
TEST_F(BaseCommandsTest, CreateRefusals) {
  fs::create_directories(dir_ / "cfg");
  fs::create_directories(dir_ / "client");
  fs::create_directories(dir_ / "db");
  fs::create_directory_symlink(dir_ / "cfg", dir_ / "db/link");
  struct Case {
    std::string name, path, lt, reply;
  };
  const std::string badName = "#10010 incorrect base name";
  const std::string badPath = "#10004 invalid path base";
  const Case cases[] = {
      {"", "", "", badName},
      {"a/b", "", "", badName},
      {".hidden", "", "", badName},
      {std::string("a\x01") + "b", "", "", badName},
      {"tab\tname", "", "", badName},
      {"plant", "", "2x", R"(time: unknown unit "x" in duration "2x")"},
      {"plant", (dir_ / "cfg/x").string(), "", badPath},
      {"plant", (dir_ / "client").string(), "", badPath},
      {"plant", (dir_ / "log/../cfg/").string(), "", badPath},
      {"plant", (dir_ / "db/link/deeper").string(), "", badPath},  // cfg behind a symlink
      {"plant", "/etc/korvald", "", badPath},
  };
  for (const Case& c : cases) {
    Bytes req =
        Cat({Text(c.name), Text(""), Text(c.path), Text("fs"), Text("1mb"), {2}, Text(c.lt)});
    EXPECT_EQ(Serve(Cmd(BaseCreate, req), "admin"), ErrorBytes(c.reply)) << c.name << c.path;
  }
  EXPECT_EQ(Serve(Cmd(BaseCreate, {}), "admin"), ErrorBytes(badName));
  EXPECT_TRUE(velkorn::Bases.GetList().empty());
  EXPECT_FALSE(fs::exists(dir_ / "cfg/x"));
  EXPECT_FALSE(fs::exists(dir_ / "db/link/deeper"));
  EXPECT_FALSE(fs::exists(dir_ / "cfg/bases"));
  EXPECT_TRUE(recorder_->Take().empty());
}

TEST_F(BaseCommandsTest, RemoveDeletesTheBaseUnlessHeld) {
  MakeBase("plant");
  Conn c;
  EXPECT_EQ(c.Run(Cat({Open(1, "plant"), Cmd(BaseRemove, Text("plant")),
                       Cmd(BaseRemove, Text("nowhere")), Cmd(BaseRemove, {})})),
            Cat({kAck, ErrorBytes("#10002 base in used"), ErrorBytes("#10010 incorrect base name"),
                 ErrorBytes("#10010 incorrect base name")}));
  EXPECT_TRUE(Base("plant"));
  EXPECT_TRUE(recorder_->Take().empty());
  EXPECT_EQ(c.Run(Cat({Close(1), Cmd(BaseRemove, Text("plant"))})), Cat({kAck, kAck}));
  EXPECT_FALSE(Base("plant"));
  EXPECT_TRUE(Files(dir_ / "db/plant").empty());
  EXPECT_FALSE(fs::exists(dir_ / "cfg/bases/plant"));
  EXPECT_EQ(recorder_->Take(),
            std::vector<std::string>{
                R"({"type":1,"event":{"cmd":"removeBase","id":"","p":{"baseName":"plant"},)"
                R"("code":0,"desc":""}})"});
}

// Every property field given, then a packet with the name alone, which resets all but the name,
// the folder and the size text.
TEST_F(BaseCommandsTest, UpdateSetsAndResetsProperties) {
  MakeBase("plant");
  Bytes full = Cat({Text("plant"),
                    Text(""),
                    Text("north"),
                    Text(""),
                    Text("32mb"),
                    {2},
                    Text("7d"),
                    {1},
                    {1},
                    Text("1m"),
                    Text("10s")});
  EXPECT_EQ(Serve(Cmd(BaseUpdate, full), "admin"), kAck);
  Desc d = Made("plant");
  d.comment = "north";
  d.size = "32mb";
  d.loop = 2;
  d.lt = "7d";
  d.autoAdd = d.autoSave = true;
  d.duration = "1m";
  d.interval = "10s";
  EXPECT_EQ(Serve(Info("plant"), "plain"), Data(Description(d)));
  EXPECT_EQ(Base("plant")->Looping.LifeTime, std::chrono::hours(24 * 7));
  EXPECT_EQ(Serve(Cmd(BaseUpdate, Text("plant")), "admin"), kAck);
  EXPECT_EQ(Serve(Info("plant"), "plain"), Data(Description(Bare("plant", d.path, "32mb", "fs"))));
  // The store holds what the registry holds.
  {
    std::unique_lock lk(velkorn::Bases.mtx);
    velkorn::Bases.List.clear();
  }
  ASSERT_TRUE(velkorn::Bases.Init());
  EXPECT_EQ(Serve(Info("plant"), "plain"), Data(Description(Bare("plant", d.path, "32mb", "fs"))));

  const std::string path = d.path;
  EXPECT_EQ(recorder_->Take(),
            (std::vector<std::string>{
                R"({"type":2,"event":{"cmd":"updateBase","id":"","p":{"BaseInst":{"name":"plant",)"
                R"("comment":"north","path":")" +
                    path +
                    R"(","db_size":"32mb","looping":{"type":2,"lt":"7d"},"auto_save":true,)"
                    R"("auto_add_series":true,"auto_save_duration":"1m",)"
                    R"("auto_save_interval":"10s"},"baseName":"plant"},"code":0,"desc":""}})",
                R"({"type":2,"event":{"cmd":"updateBase","id":"","p":{"BaseInst":{"name":"plant",)"
                R"("comment":"","path":")" +
                    path +
                    R"(","db_size":"","looping":{"type":0,"lt":""},"auto_save":false,)"
                    R"("auto_add_series":false,"auto_save_duration":"",)"
                    R"("auto_save_interval":""},"baseName":"plant"},"code":0,"desc":""}})"}));
}

TEST_F(BaseCommandsTest, UpdateRefusals) {
  MakeBase("plant");
  MakeBase("mill");
  fs::create_directories(dir_ / "cfg");
  struct Case {
    Bytes fields;  // after the base name
    std::string reply;
  };
  const Case cases[] = {
      {Cat({Text("a/b")}), "#10010 incorrect base name"},
      {Cat({Text("new\x7f")}), "#10010 incorrect base name"},
      {Cat({Text(""), Text(""), Text((dir_ / "cfg/plant").string())}), "#10004 invalid path base"},
      {Cat({Text(""), Text(""), Text((dir_ / "log").string())}), "#10004 invalid path base"},
      {Cat({Text(""), Text(""), Text(""), Text("abc")}),
       R"(size UnmarshalText: parsing "abc": invalid syntax)"},
      {Cat({Text(""), Text(""), Text(""), Text("100000tb")}), "#10003 no free disk space"},
      {Cat({Text(""), Text(""), Text(""), Text("64mb"), {2}, Text("2x")}),
       R"(time: unknown unit "x" in duration "2x")"},
      {Cat({Text("mill")}), "#10006 base already exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(Cmd(BaseUpdate, Cat({Text("plant"), c.fields})), "admin"), ErrorBytes(c.reply))
        << c.reply;
  }
  EXPECT_EQ(Serve(Cat({Cmd(BaseUpdate, Text("nowhere")), Cmd(BaseUpdate, {})}), "admin"),
            Cat({ErrorBytes("#10001 base not found"), ErrorBytes("#10010 incorrect base name")}));
  EXPECT_EQ(Serve(Info("plant"), "plain"), Data(Description(Made("plant"))));
  EXPECT_FALSE(fs::exists(dir_ / "cfg/plant"));
  EXPECT_TRUE(recorder_->Take().empty());
}

// An open base's retention follows an update of its looping at once: the next append drops the
// block that the new life time leaves behind.
TEST_F(BaseCommandsTest, UpdateOfAnOpenBaseChangesItsRetention) {
  struct RestoreLooping {
    config::LoopingT saved = config::Cfg.Looping();
    ~RestoreLooping() { (void)config::Cfg.SetLooping(saved.Type, saved.Lt); }
  } restore;
  ASSERT_TRUE(config::Cfg.SetLooping(velkorn::LoopingOff, "1m"));  // the configuration keeps all
  MakeBase("plant");
  Conn c;
  ASSERT_EQ(c.Run(Open(1, "plant")), kAck);
  EnginePtr db = c.buffer.Dbs.at(1).Db;
  AddSeries(*db, 1);  // inherits the base's setting
  constexpr int64_t kMinute = 60'000'000'000;
  auto put = [&](int64_t m) {
    std::array<uint8_t, 4> q{};
    auto r = db->Add(1, m * kMinute, tamv_types::Value(m), q);
    EXPECT_TRUE(r) << r.error().Message();
  };
  for (int64_t m = 0; m < 80; m += 10) put(m);  // blocks [0..30] and [40..70]
  EXPECT_EQ(c.Run(Cmd(BaseUpdate, Cat({Text("plant"),
                                       Text(""),
                                       Text(""),
                                       Text(""),
                                       Text("64mb"),
                                       {velkorn::LoopingByTime},
                                       Text("1h")}))),
            kAck);
  put(100);  // more than an hour after the first block's last row, not after the second's
  // The last close closes the base, which lets the retention worker finish first.
  ASSERT_EQ(c.Run(Close(1)), kAck);
  ASSERT_EQ(c.Run(Open(2, "plant")), kAck);
  const velkorn::BlockIndexData d = c.buffer.Dbs.at(2).Db->GetVar(1)->Snapshot();
  EXPECT_EQ(d.RowCount, 5);
  EXPECT_EQ(d.Min, 40 * kMinute);
  EXPECT_EQ(c.Run(Close(2)), kAck);
}

// The engine's registry, whose next disconnects can be made to fail.
class FlakyRegistry : public BaseRegistryI {
 public:
  cust_error::Result<EnginePtr> Connect(const std::string& name) override {
    ++connects;
    return real_->Connect(name);
  }
  cust_error::Status Disconnect(const std::string& name, cust_error::Status* closed) override {
    ++disconnects;
    if (failures > 0) {
      --failures;
      return cust_error::Fail(cust_error::Error::Plain("disk gone"));
    }
    return real_->Disconnect(name, closed);
  }
  int connects = 0, disconnects = 0, failures = 0;

 private:
  std::shared_ptr<BaseRegistryI> real_ = EngineRegistry();
};

// A release that the base registry refuses keeps the entry without holders: the retry releases
// it, and an open meanwhile takes it up without connecting the base a second time.
TEST_F(BaseCommandsTest, FailedReleaseIsRetried) {
  MakeBase("plant");
  auto reg = std::make_shared<FlakyRegistry>();
  DBs().SetRegistry(reg);
  auto plant = Base("plant");
  Conn c;
  ASSERT_EQ(c.Run(Open(1, "plant")), kAck);
  const int64_t key = c.buffer.Dbs.at(1).key;
  reg->failures = 1;
  EXPECT_EQ(c.Run(Cat({Close(1), Close(1)})), Cat({ErrorBytes("disk gone"), kAck}));
  EXPECT_EQ(reg->disconnects, 2);
  EXPECT_FALSE(plant->Db());
  EXPECT_EQ(plant->GetConnectionsCount(), 0);
  EXPECT_FALSE(DBs().Get(key));
  EXPECT_TRUE(c.buffer.Dbs.empty());

  // Refused, then taken up by an open of another connection; its close releases the base.
  ASSERT_EQ(c.Run(Open(1, "plant")), kAck);
  reg->failures = 1;
  EXPECT_EQ(c.Run(Close(1)), ErrorBytes("disk gone"));
  EXPECT_EQ(plant->GetConnectionsCount(), 1);
  Conn other;
  ASSERT_EQ(other.Run(Open(3, "plant")), kAck);
  EXPECT_EQ(reg->connects, 2);
  EXPECT_EQ(other.buffer.Dbs.at(3).key, c.buffer.Dbs.at(1).key);
  EXPECT_EQ(other.Run(Close(3)), kAck);
  EXPECT_FALSE(plant->Db());
  EXPECT_EQ(plant->GetConnectionsCount(), 0);
}

// The holdings of DBs alone: a count of holders per base, one registry connection between them.
TEST(DBsTest, ReleaseRefusedByTheRegistryIsRetried) {
  struct Counting : BaseRegistryI {
    cust_error::Result<EnginePtr> Connect(const std::string&) override {
      ++connects;
      return EnginePtr{};
    }
    cust_error::Status Disconnect(const std::string&, cust_error::Status*) override {
      ++disconnects;
      if (fail) return cust_error::Fail(cust_error::Error::Plain("refused"));
      return {};
    }
    int connects = 0, disconnects = 0;
    bool fail = false;
  };
  auto reg = std::make_shared<Counting>();
  DBsT dbs;
  dbs.SetRegistry(reg);
  auto key = dbs.Connect("b");
  ASSERT_TRUE(key);
  ASSERT_TRUE(dbs.Connect("b"));
  ASSERT_TRUE(dbs.Disconnect(*key));
  EXPECT_EQ(reg->disconnects, 0);
  reg->fail = true;
  EXPECT_FALSE(dbs.Disconnect(*key));
  EXPECT_FALSE(dbs.Disconnect(*key));  // each retry asks the registry again
  EXPECT_EQ(reg->disconnects, 2);
  EXPECT_EQ(dbs.TEST_Count(*key), 0);
  EXPECT_TRUE(dbs.Get(*key));
  reg->fail = false;
  ASSERT_TRUE(dbs.Disconnect(*key));
  EXPECT_EQ(reg->disconnects, 3);
  EXPECT_FALSE(dbs.Get(*key));
  EXPECT_FALSE(dbs.Disconnect(*key));
  EXPECT_EQ(reg->disconnects, 3);
  EXPECT_EQ(reg->connects, 1);
}

// Rename and move change the files on disk and the registry key; an open base cannot move, but
// may be given its own folder spelt otherwise.
TEST_F(BaseCommandsTest, UpdateRenamesAndMovesBases) {
  MakeBase("plant");
  const std::string moved = (dir_ / "moved").string();
  // A new size is checked against the volume of the folder the base moves to, which does not
  // exist yet.
  EXPECT_EQ(Serve(Cmd(BaseUpdate, Cat({Text("plant"), Text("mill"), Text("c"), Text(moved + "/"),
                                       Text("32mb")})),
                  "admin"),
            kAck);
  EXPECT_EQ(Files(moved), (std::set<std::string>{"mill.db"}));
  EXPECT_TRUE(Files(dir_ / "db/plant").empty());
  EXPECT_FALSE(Base("plant"));
  Desc d = Made("mill");
  d.path = moved;  // the folder as the registry settled it
  d.comment = "c";
  d.size = "32mb";
  EXPECT_EQ(Serve(Cat({Info("mill"), Info("plant")}), "plain"),
            Cat({Data(Description(d)), ErrorBytes("base not found")}));
  EXPECT_TRUE(fs::exists(dir_ / "cfg/bases/mill"));
  EXPECT_FALSE(fs::exists(dir_ / "cfg/bases/plant"));
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("name":"mill","comment":"c","path":")" + moved + R"(/")"),
            std::string::npos);
  EXPECT_NE(events[0].find(R"("baseName":"plant")"), std::string::npos);

  // Open: the same folder spelt otherwise is no move; another name or folder is refused.
  Conn c;
  EXPECT_EQ(c.Run(Open(1, "mill")), kAck);
  const std::string spelt = (dir_ / "x/../moved/").string();
  EXPECT_EQ(c.Run(Cat({Cmd(BaseUpdate, Cat({Text("mill"), Text("mill"), Text("d"), Text(spelt)})),
                       Cmd(BaseUpdate, Cat({Text("mill"), Text("other")})),
                       Cmd(BaseUpdate, Cat({Text("mill"), Text(""), Text(""),
                                            Text((dir_ / "elsewhere").string())}))})),
            Cat({kAck, ErrorBytes("#10005 base cannot be moved"),
                 ErrorBytes("#10005 base cannot be moved")}));
  d.comment = "d";
  d.status = 1;
  EXPECT_EQ(c.Run(Info("mill")), Data(Description(d)));
  EXPECT_TRUE(Base("mill")->Db());
  EXPECT_EQ(c.Run(Close(1)), kAck);
}

}  // namespace
}  // namespace korvald::tcp_clien_api
