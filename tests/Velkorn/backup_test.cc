// Backup and restore runs: the exact bytes of a backup file, the rows a window writes, a round
// trip through a fresh base, damaged and hostile files, the command queue, refused paths and the
// run queues themselves.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/backup_format.h"
#include "Velkorn/backup_run.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "Velkorn/task_run.h"
#include "Velkorn/test_files.h"
#include "Velkorn/velkorn.h"
#include "base_fs/fault_env.h"
#include "cust_error/catalogue.h"
#include "testing/poll.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;
using namespace testing_engine;
using testing::FromHex;
using testing::ReadFile;
using testing::WriteFile;

constexpr int64_t kTask = 77;

// The outcome of one run as its monitor sees it.
struct RunResult {
  int state = -1;
  std::optional<int64_t> time;
  std::vector<std::string> events;  // "Start", "Tick:50", "Error:<E>", "err:<code>:<desc>"
};

std::string Describe(const event::EventT& ev) {
  const auto& e = ev.Event;
  const auto& p = e["p"];
  if (p.empty())
    return "err:" + std::to_string(e["code"].get<int64_t>()) + ":" + e["desc"].get<std::string>();
  std::string s = p["Status"].get<std::string>();
  if (s == "Tick") s += ":" + std::to_string(p["P"].get<int64_t>());
  if (s == "Error") s += ":" + p["E"].get<std::string>();
  return s;
}

// Rows of a series as "time/value bytes/quality" texts, read with their stored bytes.
std::vector<std::string> Dump(Velkorn& db, int64_t id) {
  const Converter raw;
  auto r = GetRangeDirection(db.GetBlockList(), Resolved(db.GetBlockList(), id), INT64_MIN + 1,
                             INT64_MAX - 1, 100000, toMax, raw, 0, ReadCancel{});
  EXPECT_TRUE(r) << r.error().Message();
  std::vector<std::string> out;
  if (!r || !r->Recs) return out;
  for (const RecT& rec : *r->Recs) {
    std::vector<uint8_t> v;
    if (const auto* b = std::get_if<Bytes>(&rec.Value)) v = *b;
    if (const auto* a = std::get_if<Raw8>(&rec.Value)) v.assign(a->begin(), a->end());
    out.push_back(std::to_string(rec.Time) + "/" + testing::Hex(v) + "/" +
                  testing::Hex({rec.Q.begin(), rec.Q.end()}));
  }
  return out;
}

Bytes Bits(int64_t v) {
  Bytes b(8);
  util::PutI64(b.data(), v);
  return b;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::Cfg.Get();
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
    savedMain_ = config::MainPath;
    config::MainPath = dir.str() + "/";
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "db");
    recorder_ = std::make_shared<Recorder>();
    key_ = event::Event().Attach(recorder_);
  }
  void TearDown() override {
    event::Event().Detach(key_);
    for (auto& b : bases_) {
      if (auto db = b->Db()) {
        EXPECT_TRUE(db->Close());
      }
    }
    config::MainPath = savedMain_;
    config::Cfg.Reset(saved_);
  }

  // An open base of `rows` rows per block.
  Velkorn& NewDb(int64_t rows = 4, base_fs::Env* env = nullptr) {
    bases_.push_back(NewBase((dir / "db").string(), "fs", rows));
    bases_.back()->env = env;
    auto st = Open(*bases_.back());
    EXPECT_TRUE(st) << st.error().Message();
    return *bases_.back()->Db();
  }
  // A series with its index (and no rows yet), as series creation makes it.
  static void MakeSeries(Velkorn& db, int64_t id, int64_t type, const std::string& name = "") {
    SeriesT s;
    s.Id = id;
    s.Type = type;
    s.Class = ClassOfType(type);
    s.Name = name.empty() ? "s" + std::to_string(id) : name;
    s.Comment = "c" + std::to_string(id);
    ASSERT_TRUE(db.Series().Add(s));
    std::lock_guard lk(db.GetBlockList().WriteLock());
    ASSERT_TRUE(db.GetBlockList().AddNewBlockIndex(id, true));
  }
  static void PutRaw(Velkorn& db, int64_t id, int64_t time, const tamv_types::Value& v) {
    std::array<uint8_t, 4> q{0, 1, 2, static_cast<uint8_t>(time)};
    auto r = db.Add(id, time, v, q);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::vector<SeriesT> List(Velkorn& db, std::initializer_list<int64_t> ids) {
    std::vector<SeriesT> out;
    for (int64_t id : ids) {
      auto s = db.Series().Load(id).value();
      EXPECT_TRUE(s) << id;
      if (s) out.push_back(*s);
    }
    return out;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& ev : recorder_->Take()) {
      if (ev.Type != event::TaskStatus) continue;
      const auto& p = ev.Event["p"];
      if (!p.empty() && p["Id"].get<int64_t>() != kTask) continue;
      out.push_back(Describe(ev));
    }
    return out;
  }
  // Waits until the run published `status`; false when it did not within the deadline.
  bool AwaitEvent(const std::string& status) {
    return korvald::testing::PollUntil([&] {
      bool found = false;
      for (const auto& ev : recorder_->Take()) {
        seen_.push_back(ev);
        found = found || (ev.Type == event::TaskStatus && Describe(ev) == status);
      }
      return found;
    });
  }

  // Runs a backup on its own thread, the test thread acting as its monitor.
  RunResult RunBackup(Velkorn& db, const std::string& file, std::vector<SeriesT> series,
                      int64_t start = 0, int64_t end = 0,
                      std::shared_ptr<CommandQueue> cmd = std::make_shared<CommandQueue>(5),
                      const std::function<void()>& whileRunning = {}) {
    auto sig = std::make_shared<QueueSignal>();
    auto state = std::make_shared<StateQueue>(kBackupStateQueueSize, sig);
    auto times = std::make_shared<TimeQueue>(0, sig);
    std::jthread run([&, series](std::stop_token st) mutable {
      db.Backup(kTask, (dir / "bk").string(), file, start, end, std::move(series), cmd, state,
                times, st);
    });
    if (whileRunning) whileRunning();
    RunResult r;
    for (;;) {
      auto v = ReceiveEither(*state, *times);
      if (v.index() == 2) r.time = std::get<2>(v);
      if (v.index() == 1) r.state = std::get<1>(v);
      if (v.index() != 2) break;
    }
    run.join();
    r.events = Collect();
    return r;
  }
  RunResult RunRestore(Velkorn& db, const fs::path& file,
                       std::shared_ptr<CommandQueue> cmd = std::make_shared<CommandQueue>(5)) {
    auto state = std::make_shared<StateQueue>(0);
    std::jthread run([&](std::stop_token st) {
      db.Restore(kTask, file.parent_path().string(), file.filename().string(), cmd, state, st);
    });
    RunResult r;
    r.state = state->Receive().value_or(-1);
    run.join();
    r.events = Collect();
    return r;
  }
  std::vector<std::string> Collect() {
    for (const auto& ev : recorder_->Take()) seen_.push_back(ev);
    recorder_->got = std::exchange(seen_, {});
    return Events();
  }

  korvald::testing::TestDir dir{"backup"};
  base_fs::FaultEnv fault_;  // outlives the bases that write through it
  std::vector<std::unique_ptr<BaseT>> bases_;
  std::shared_ptr<Recorder> recorder_;
  std::vector<event::EventT> seen_;
  int64_t key_ = -1;
  config::CfgValuesT saved_;
  std::string savedMain_;
};

TEST_F(BackupTest, WritesTheExactBytesOfOneSeries) {
  Velkorn& db = NewDb();
  SeriesT s;
  s.Id = 7;
  s.Type = LREAL;
  s.Name = "t";
  s.Comment = "c";
  s.Looping = {LoopingByTime, "1h", std::chrono::hours(1)};
  ASSERT_TRUE(db.Series().Add(s));
  Bytes a(8), b(8);
  util::PutF64(a.data(), 1.5);
  util::PutF64(b.data(), 2.5);
  PutRaw(db, 7, 1, a);
  PutRaw(db, 7, 2, b);

  RunResult r = RunBackup(db, "one.bk", List(db, {7}));
  EXPECT_EQ(r.state, RunFinished);
  EXPECT_EQ(r.time, 2);
  EXPECT_EQ(r.events, (std::vector<std::string>{"Start", "Tick:0", "End"}));
  EXPECT_EQ(testing::Hex(ReadFile(dir / "bk/one.bk")),
            testing::Hex(FromHex("0000000000000001"                   // version
                                 "00000001 74 00000001 63 00"         // name, comment, class
                                 "000000000000000a 0000000000000007"  // type, id
                                 "02 00000002 3168"                   // looping
                                 "0000000000000001 0000000000000002 0000000000000028"
                                 "0000000000000001 3ff8000000000000 00010201"
                                 "0000000000000002 4004000000000000 00010202")));
}

// The trailer of each section of a backup file: first-row time, last-row time, row-area length.
std::vector<std::array<int64_t, 3>> Trailers(const std::vector<uint8_t>& f) {
  std::vector<std::array<int64_t, 3>> out;
  size_t at = 8;
  auto text = [&] { at += 4 + util::GetU32(&f[at]); };
  while (at < f.size()) {
    text();
    text();
    at += 1 + 16 + 1;
    text();
    std::array<int64_t, 3> t{util::GetI64(&f[at]), util::GetI64(&f[at + 8]),
                             util::GetI64(&f[at + 16])};
    at += 24 + static_cast<size_t>(t[2]);
    out.push_back(t);
  }
  return out;
}

TEST_F(BackupTest, WindowDecidesTheRowsWritten) {
  // 25 rows at 10, 20 .. 250 in blocks of 4 rows: the reads come in chunks of 8.
  Velkorn& db = NewDb(4);
  MakeSeries(db, 1, LINT);
  MakeSeries(db, 2, LINT);  // no rows
  for (int64_t t = 10; t <= 250; t += 10) PutRaw(db, 1, t, Bits(t));
  struct Case {
    int64_t start, end;
    std::array<int64_t, 3> want;  // first, last, rows
  } cases[] = {
      {0, 0, {10, 250, 25}},    {0, 50, {10, 50, 5}},
      {55, 155, {60, 150, 10}}, {0, 5, {10, 0, 0}},  // the window ends before the first row
      {45, 0, {10, 250, 25}},   // a start between two blocks points at the earlier block
      {300, 0, {250, 250, 1}},  // a start after the last row points at the last row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    RunResult r = RunBackup(db, "w.bk", List(db, {1, 2}), c.start, c.end);
    EXPECT_EQ(r.state, RunFinished);
    EXPECT_EQ(r.time, c.want[2] ? c.want[1] : 0);
    auto t = Trailers(ReadFile(dir / "bk/w.bk"));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], (std::array<int64_t, 3>{c.want[0], c.want[1], c.want[2] * 20}));
    EXPECT_EQ(t[1], (std::array<int64_t, 3>{0, 0, 0}));
  }
}

TEST_F(BackupTest, RoundTripThroughAFreshBase) {
  Velkorn& src = NewDb(4);
  MakeSeries(src, 1, LINT);
  MakeSeries(src, 2, STRING);
  MakeSeries(src, 3, BANY);  // no rows
  for (int64_t t = 1; t <= 30; ++t) PutRaw(src, 1, t * 3, Bits(t * t));
  for (int64_t t = 1; t <= 6; ++t) PutRaw(src, 2, t, std::string(static_cast<size_t>(t * 11), 'a'));
  // Series 1 twice: the list is taken as given.
  RunResult b = RunBackup(src, "all.bk", List(src, {1, 2, 3, 1}));
  ASSERT_EQ(b.state, RunFinished);
  EXPECT_EQ(b.time, 90);
  EXPECT_EQ(b.events,
            (std::vector<std::string>{"Start", "Tick:0", "Tick:25", "Tick:50", "Tick:75", "End"}));

  Velkorn& dst = NewDb(8);
  RunResult r = RunRestore(dst, dir / "bk/all.bk");
  EXPECT_EQ(r.state, RunFinished);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.front(), "Start");
  EXPECT_EQ(r.events.back(), "End");
  for (int64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Dump(dst, id), Dump(src, id));
    auto want = src.Series().Load(id).value(), got = dst.Series().Load(id).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->MarshalJSON(), want->MarshalJSON());
  }
  EXPECT_EQ(Dump(dst, 1).size(), 30u);
}

TEST_F(BackupTest, RestoreIntoExistingSeries) {
  Velkorn& src = NewDb();
  MakeSeries(src, 1, LINT);
  for (int64_t t = 1; t <= 3; ++t) PutRaw(src, 1, t, Bits(t));
  ASSERT_EQ(RunBackup(src, "x.bk", List(src, {1})).state, RunFinished);

  // Same class: the rows join the series, whose record stays as it was.
  Velkorn& same = NewDb();
  MakeSeries(same, 1, DINT, "mine");
  PutRaw(same, 1, 100, Bits(100));
  EXPECT_EQ(RunRestore(same, dir / "bk/x.bk").state, RunFinished);
  EXPECT_EQ(Dump(same, 1).size(), 4u);
  EXPECT_EQ(same.Series().Load(1).value()->Name, "mine");
  EXPECT_EQ(same.Series().Load(1).value()->Type, DINT);

  // Another class: refused before any row.
  Velkorn& other = NewDb();
  MakeSeries(other, 1, STRING);
  RunResult r = RunRestore(other, dir / "bk/x.bk");
  EXPECT_EQ(r.state, RunFailed);
  EXPECT_EQ(r.events, (std::vector<std::string>{"Start", "Error:series type conflict", "End"}));
  EXPECT_TRUE(Dump(other, 1).empty());
}

TEST_F(BackupTest, DamagedOrHostileFilesAreRefused) {
  Velkorn& src = NewDb();
  MakeSeries(src, 1, LINT);
  for (int64_t t = 1; t <= 3; ++t) PutRaw(src, 1, t, Bits(t));
  ASSERT_EQ(RunBackup(src, "good.bk", List(src, {1})).state, RunFinished);
  const std::vector<uint8_t> good = ReadFile(dir / "bk/good.bk");
  // Offsets in the file of series "s1", comment "c1", looping lt "".
  constexpr size_t kName = 8, kComment = 14, kType = 21, kLt = 38, kArea = 58, kRows = 66;
  ASSERT_EQ(good.size(), kRows + 3 * 20);
  ASSERT_EQ(util::GetI64(&good[kArea]), 60);

  using Mutate = std::function<void(std::vector<uint8_t>&)>;
  auto setU32 = [](size_t at, uint32_t v) { return [=](auto& f) { util::PutU32(&f[at], v); }; };
  auto setI64 = [](size_t at, int64_t v) { return [=](auto& f) { util::PutI64(&f[at], v); }; };
  auto cut = [](size_t n) { return [=](auto& f) { f.resize(n); }; };
  struct Case {
    const char* what;
    Mutate mutate;
    int state;
    std::string error;  // "" for none
    size_t rows;        // rows restored
  } cases[] = {
      {"intact", [](auto&) {}, RunFinished, "", 3},
      // A file ends only where a section would begin; it used to end quietly inside a name.
      {"a torn name length after the last section", [](auto& f) { f.push_back(0); }, RunFailed,
       kBadBackupFormat, 3},
      {"another version", setI64(0, 2), RunFailed, "invalid file format", 0},
      {"end inside the version", cut(5), RunFailed, kBadBackupFormat, 0},
      {"end inside a header", cut(kType + 3), RunFailed, kBadBackupFormat, 0},
      {"end inside a row", cut(good.size() - 5), RunFailed, kBadBackupFormat, 2},
      {"name length of 2^31", setU32(kName, 0x80000000u), RunFailed, kBadBackupFormat, 0},
      {"name length beyond the file", setU32(kName, 0x7fffffffu), RunFailed, kBadBackupFormat, 0},
      {"comment length beyond the file", setU32(kComment, 0x7fffffffu), RunFailed, kBadBackupFormat,
       0},
      {"type outside 0..28", setI64(kType, 99), RunFailed, kBadBackupFormat, 0},
      {"type of the other class", setI64(kType, STRING), RunFailed, kBadBackupFormat, 0},
      {"row area that splits a row", setI64(kArea, 30), RunFailed, kBadBackupFormat, 1},
      {"negative row area", setI64(kArea, -20), RunFailed, kBadBackupFormat, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = good;
    c.mutate(f);
    WriteFile(dir / "bk/bad.bk", f);
    Velkorn& dst = NewDb();
    RunResult r = RunRestore(dst, dir / "bk/bad.bk");
    EXPECT_EQ(r.state, c.state);
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events.back(), "End");
    if (!c.error.empty()) {
      EXPECT_EQ(r.events[r.events.size() - 2], "Error:" + c.error);
    }
    EXPECT_EQ(dst.GetVar(1) ? Dump(dst, 1).size() : 0u, c.rows);
  }

  // An unparsable life time fails the run before the series is registered.
  std::vector<uint8_t> f(good.begin(), good.begin() + kLt);
  const std::vector<uint8_t> lt = FromHex("00000002 7a7a");
  f.insert(f.end(), lt.begin(), lt.end());
  f.insert(f.end(), good.begin() + kLt + 4, good.end());
  WriteFile(dir / "bk/lt.bk", f);
  Velkorn& dst = NewDb();
  EXPECT_EQ(RunRestore(dst, dir / "bk/lt.bk").state, RunFailed);
  EXPECT_FALSE(dst.Series().Load(1).value());

  RunResult missing = RunRestore(dst, dir / "bk/none.bk");
  EXPECT_EQ(missing.state, RunFailed);
  EXPECT_EQ(missing.events, (std::vector<std::string>{"Start", "Error:file not exist", "End"}));
}

// A file cut at any byte: only a cut where a section would begin is the end of a backup. (A cut
// inside a later section's name used to end the restore as a success, the later series
// silently missing.)
TEST_F(BackupTest, RestoreOfAFileCutAtAnyByte) {
  Velkorn& src = NewDb();
  MakeSeries(src, 1, LINT);
  MakeSeries(src, 2, STRING);
  for (int64_t t = 1; t <= 3; ++t) PutRaw(src, 1, t, Bits(t));
  for (int64_t t = 1; t <= 2; ++t) PutRaw(src, 2, t, std::string(static_cast<size_t>(t), 'v'));
  ASSERT_EQ(RunBackup(src, "two.bk", List(src, {1, 2})).state, RunFinished);
  const std::vector<uint8_t> whole = ReadFile(dir / "bk/two.bk");
  const auto t = Trailers(whole);
  ASSERT_EQ(t.size(), 2u);
  // Where the sections end: after the version, and after each row area.
  std::set<size_t> ends{kBackupVersionSize, whole.size()};
  {
    const size_t header1 = 4 + 2 + 4 + 2 + 1 + 16 + 1 + 4 + kBackupTrailerSize;
    ends.insert(kBackupVersionSize + header1 + static_cast<size_t>(t[0][2]));
  }
  ASSERT_EQ(ends.size(), 3u);

  Velkorn& dst = NewDb();
  for (size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    WriteFile(dir / "bk/cut.bk", std::vector<uint8_t>(whole.begin(), whole.begin() + n));
    RunResult r = RunRestore(dst, dir / "bk/cut.bk");
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events.back(), "End");
    if (ends.count(n)) {
      EXPECT_EQ(r.state, RunFinished);
    } else {
      EXPECT_EQ(r.state, RunFailed);
      EXPECT_EQ(r.events[r.events.size() - 2], std::string("Error:") + kBadBackupFormat);
    }
  }
  EXPECT_EQ(Dump(dst, 1), Dump(src, 1));
  EXPECT_EQ(Dump(dst, 2), Dump(src, 2));
}

// Every write of a run failing in turn (step n = 0, 1, 2, ... until the run gets through): the
// run fails with the write's error and the name holds a whole backup or nothing new. (A failed
// write of a series' row-area length used to be ignored: the run reported success over a file that
// a restore misreads.)
TEST_F(BackupTest, FailedWritesFailTheRunAndLeaveTheNameAlone) {
  base_fs::FaultEnv& fault = fault_;
  Velkorn& db = NewDb(4, &fault);
  MakeSeries(db, 1, LINT);
  MakeSeries(db, 2, LINT);
  for (int64_t t = 1; t <= 20; ++t) PutRaw(db, 1, t, Bits(t));
  for (int64_t t = 1; t <= 3; ++t) PutRaw(db, 2, t, Bits(-t));
  ASSERT_EQ(RunBackup(db, "ref.bk", List(db, {1, 2})).state, RunFinished);
  const std::vector<uint8_t> ref = ReadFile(dir / "bk/ref.bk");
  const std::vector<uint8_t> earlier = FromHex("0000000000000001");
  WriteFile(dir / "bk/x.bk", earlier);

  const std::string part = ".x.bk." + std::to_string(kTask) + ".part";
  bool done = false;
  for (int64_t n = 0; n < 100 && !done; ++n) {
    SCOPED_TRACE("failing from step " + std::to_string(n));
    fault.FailFrom(n);
    RunResult r = RunBackup(db, "x.bk", List(db, {1, 2}));
    fault.Heal();
    if (r.state == RunFinished) {
      // Only a run none of whose steps failed reports success.
      EXPECT_GT(n, 0);
      EXPECT_LE(fault.Steps(), n);
      EXPECT_EQ(ReadFile(dir / "bk/x.bk"), ref);
      done = true;
    } else {
      EXPECT_EQ(r.state, RunFailed);
      EXPECT_FALSE(r.time);
      ASSERT_GE(r.events.size(), 2u);
      EXPECT_EQ(r.events[r.events.size() - 2], "Error:injected fault");
      EXPECT_EQ(r.events.back(), "End");
      // Only the sync of the folder comes after the rename: the name holds a whole backup,
      // the earlier one or, when only that sync failed, the new one.
      const std::vector<uint8_t> got = ReadFile(dir / "bk/x.bk");
      EXPECT_TRUE(got == earlier || got == ref);
    }
    // The part file's removal fails too while every step fails; it is written over next time.
    for (const auto& e : fs::directory_iterator(dir / "bk")) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "ref.bk" || name == "x.bk" || name == part) << name;
    }
  }
  EXPECT_TRUE(done);
  EXPECT_FALSE(fs::exists(dir / "bk" / part));
}

TEST_F(BackupTest, SeriesWithoutIndexFailsTheBackup) {
  Velkorn& db = NewDb();
  SeriesT ghost;
  ghost.Id = 9;
  ghost.Name = "ghost";
  RunResult r = RunBackup(db, "g.bk", {ghost});
  EXPECT_EQ(r.state, RunFailed);
  EXPECT_EQ(r.events,
            (std::vector<std::string>{"Start", "Tick:0", "err:-1:series ghost not entry"}));
}

TEST_F(BackupTest, PathsInsideReservedFoldersAreRefused) {
  Velkorn& db = NewDb();
  MakeSeries(db, 1, LINT);
  const std::string refused = cust_error::Error(cust_error::IncorrectTaskBackupPath).Message();
  // Names that leave the folder, and folders of the server's own: the main folder itself.
  for (const std::string name : {"../cfg/main.cfg", "../log/x.bk", "../config.db.json", ".."}) {
    SCOPED_TRACE(name);
    RunResult b = RunBackup(db, name, List(db, {1}));
    EXPECT_EQ(b.state, RunFailed);
    EXPECT_EQ(b.events, (std::vector<std::string>{"Start", "Error:" + refused, "End"}));
  }
  EXPECT_TRUE(fs::is_empty(dir / "cfg"));
  EXPECT_FALSE(fs::exists(dir / "log"));
  RunResult r = RunRestore(db, dir / "cfg/main.cfg");
  EXPECT_EQ(r.state, RunFailed);
  EXPECT_EQ(r.events, (std::vector<std::string>{"Start", "Error:" + refused, "End"}));
}

TEST_F(BackupTest, ABackupReplacesOnlyABackupFile) {
  const fs::path bk = dir / "bk";
  fs::create_directories(bk / "folder.bk");
  WriteFile(bk / "empty.bk", {});
  WriteFile(bk / "old.bk", {0, 0, 0, 0, 0, 0, 0, 1, 9, 9});
  WriteFile(bk / "other.bk", {0, 0, 0, 0, 0, 0, 0, 2});
  WriteFile(bk / "short.bk", {0, 0, 1});
  fs::create_symlink(bk / "old.bk", bk / "link.bk");
  struct Case {
    const char* name;
    bool replaceable;
  } cases[] = {{"missing.bk", true}, {"empty.bk", true}, {"old.bk", true},    {"other.bk", false},
               {"short.bk", false},  {"link.bk", false}, {"folder.bk", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CheckReplaceable((bk / c.name).string()).has_value(), c.replaceable) << c.name;
  }
  // A refused file is left as it was by the run too.
  Velkorn& db = NewDb();
  MakeSeries(db, 1, LINT);
  RunResult r = RunBackup(db, "other.bk", List(db, {1}));
  EXPECT_EQ(r.state, RunFailed);
  EXPECT_EQ(ReadFile(bk / "other.bk"), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(RunBackup(db, "old.bk", List(db, {1})).state, RunFinished);
}

TEST_F(BackupTest, CommandsPauseResumeAndStopARun) {
  Velkorn& db = NewDb();
  MakeSeries(db, 1, LINT);
  MakeSeries(db, 2, LINT);
  for (int64_t t = 1; t <= 20; ++t) PutRaw(db, 1, t, Bits(t));

  // Held from its first chunk until "Start" comes; then it writes everything.
  auto cmd = std::make_shared<CommandQueue>(5);
  ASSERT_TRUE(cmd->TrySend("Pause"));
  RunResult held = RunBackup(db, "p.bk", List(db, {1}), 0, 0, cmd, [&] {
    EXPECT_TRUE(AwaitEvent("Pause"));
    EXPECT_TRUE(cmd->TrySend("Start"));
  });
  EXPECT_EQ(held.state, RunFinished);
  EXPECT_EQ(held.events, (std::vector<std::string>{"Start", "Tick:0", "Pause", "Start", "End"}));
  EXPECT_EQ(Trailers(ReadFile(dir / "bk/p.bk"))[0][2], 20 * 20);

  // "Stop" ends the run with state 0 and no time.
  cmd = std::make_shared<CommandQueue>(5);
  ASSERT_TRUE(cmd->TrySend("Other"));
  ASSERT_TRUE(cmd->TrySend("Stop"));
  RunResult stopped = RunBackup(db, "s.bk", List(db, {1, 2}), 0, 0, cmd);
  EXPECT_EQ(stopped.state, RunStopped);
  EXPECT_FALSE(stopped.time);
  EXPECT_EQ(stopped.events, (std::vector<std::string>{"Start", "Tick:0", "Stop"}));
  // A stopped run leaves no file behind.
  EXPECT_FALSE(fs::exists(dir / "bk/s.bk"));
  EXPECT_FALSE(fs::exists(dir / "bk" / (".s.bk." + std::to_string(kTask) + ".part")));

  // A held run whose task closes its command queue ends as stopped instead of waiting forever.
  cmd = std::make_shared<CommandQueue>(5);
  ASSERT_TRUE(cmd->TrySend("Pause"));
  RunResult closed = RunBackup(db, "c.bk", List(db, {1}), 0, 0, cmd, [&] {
    EXPECT_TRUE(AwaitEvent("Pause"));
    cmd->Close();
  });
  EXPECT_EQ(closed.state, RunStopped);

  // A restore publishes the count before it stops.
  cmd = std::make_shared<CommandQueue>(5);
  ASSERT_TRUE(cmd->TrySend("Stop"));
  Velkorn& dst = NewDb();
  RunResult r = RunRestore(dst, dir / "bk/p.bk", cmd);
  EXPECT_EQ(r.state, RunStopped);
  EXPECT_EQ(r.events, (std::vector<std::string>{"Start", "Tick:0", "Tick:0", "Stop"}));
}

TEST(RunQueueTest, HandOverCloseAndStopNeverStrandAThread) {
  // A hand-over completes only when taken.
  auto sig = std::make_shared<QueueSignal>();
  StateQueue state(2, sig);
  TimeQueue times(0, sig);
  std::atomic<bool> handed{false};
  std::jthread sender([&] {
    handed = times.Send(42);
    state.Send(4);
  });
  auto first = ReceiveEither(state, times);
  ASSERT_EQ(first.index(), 2u);
  EXPECT_EQ(std::get<2>(first), 42);
  auto second = ReceiveEither(state, times);
  ASSERT_EQ(second.index(), 1u);
  EXPECT_EQ(std::get<1>(second), 4);
  sender.join();
  EXPECT_TRUE(handed);
  EXPECT_FALSE(times.TrySend(1));

  // Closing wakes a waiting sender and a waiting receiver; values held stay receivable.
  CommandQueue cmd(1);
  ASSERT_TRUE(cmd.TrySend("Pause"));
  std::jthread blocked([&] { EXPECT_FALSE(cmd.Send("Stop")); });
  StateQueue empty(0);
  std::jthread waiting([&] { EXPECT_FALSE(empty.Receive()); });
  cmd.Close();
  empty.Close();
  blocked.join();
  waiting.join();
  EXPECT_EQ(cmd.Receive(), "Pause");
  EXPECT_FALSE(cmd.Receive());
  state.Close();
  times.Close();
  EXPECT_EQ(ReceiveEither(state, times).index(), 0u);

  // A stop request ends a hand-over nobody takes; the value stays for a late receiver.
  StateQueue late(0);
  std::stop_source stop;
  std::jthread poster([&] { EXPECT_FALSE(late.Send(3, stop.get_token())); });
  stop.request_stop();
  poster.join();
  EXPECT_EQ(late.TryReceive(), 3);
}

TEST(NameGeneratorTest, ReplacesEveryPlaceholder) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 5;
  EXPECT_EQ(NameGenerator("%base_%y_%m_%d", "plant1", t), "plant1_2024_March_5");
  EXPECT_EQ(NameGenerator("/b/%y/%m/%t-%d%d", "x", t), "/b/2024/March/09:05-55");
  EXPECT_EQ(NameGenerator("plain", "x", t), "plain");
}

// The pattern of a mask matches every name the mask becomes, at any time, and nothing else; also
// where a "%" stands before a placeholder or a placeholder's letters follow one.
TEST(NameGeneratorTest, MaskPatternMatchesExactlyTheGeneratedNames) {
  const char* masks[] = {
      "%base_%y_%m_%d_%t.bk", "%%y", "%%base", "%bas%y", "%dase", "a.b*(c)", "%mo%x%",
      "%base%base",           ""};
  for (const char* mask : masks) {
    const RE2 re(NameMaskPattern(mask, "pl.ant"));
    ASSERT_TRUE(re.ok()) << mask;
    for (int month = 0; month < 12; ++month) {
      std::tm t{};
      t.tm_year = 1999 + month * 3 - 1900;
      t.tm_mon = month;
      t.tm_mday = 1 + month * 2;
      t.tm_hour = month * 2;
      t.tm_min = month * 5;
      const std::string name = NameGenerator(mask, "pl.ant", t);
      EXPECT_TRUE(RE2::FullMatch(name, re)) << mask << " -> " << name;
    }
  }
  struct Miss {
    const char* mask;
    const char* name;
  } misses[] = {
      {"%base_%y.bk", "plXant_2024.bk"},  // the base name is literal
      {"%base_%y.bk", "other_2024.bk"},
      {"%m", "Smarch"},
      {"%d", "123"},
      {"%t", "9:05"},
      {"a.b", "aXb"},
      {"%y", ""},
  };
  for (const Miss& m : misses) {
    EXPECT_FALSE(RE2::FullMatch(m.name, RE2(NameMaskPattern(m.mask, "pl.ant"))))
        << m.mask << " ~ " << m.name;
  }
}

}  // namespace
}  // namespace korvald::velkorn
