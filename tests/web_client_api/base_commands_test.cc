// The base commands: one registry connection per held base and never a release of another
// holder's, the defaults and checks of a new base, changes of a live record that are stored or
// refused whole, removal of a held base, and the start of a repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "Velkorn/base_status.h"
#include "Velkorn/bases.h"
#include "Velkorn/repair.h"
#include "event/event.h"
#include "refused_call.h"
#include "web_client_api/dispatcher.h"
#include "web_fixture.h"

namespace korvald::web_client_api {
namespace {

using json = nlohmann::ordered_json;
using testing::ExpectRefused;
using testing::RefusedCall;

// Fixture whose helpers read the global registry velkorn::Bases directly, so a test can check
// registry state beside each command's reply.
class BaseCommandsTest : public testing::WebFixture {
 protected:
  // Runs a command that must succeed: both the ok flag and Code 0 are checked with EXPECT, so a
  // failure is recorded but the test goes on with whatever Param came back.
  json Ok(const std::string& cmd, json p, SessionT* s = nullptr) {
    bool ok = false;
    OutPacketT out = Call(cmd, std::move(p), s, &ok);
    EXPECT_TRUE(ok) << cmd << ": " << out.Description;
    EXPECT_EQ(out.Code, 0) << cmd;
    return out.Param;
  }
  // Returns -1 for a base the registry lacks, so a missing base is not mistaken for one with zero
  // connections.
  static int64_t Connections(const std::string& name) {
    auto b = velkorn::Bases.Get(name);
    return b ? (*b)->GetConnectionsCount() : -1;
  }
  // True only when the base is registered and holds a non-null Db(); a registered but closed base
  // gives false.
  static bool Open(const std::string& name) {
    auto b = velkorn::Bases.Get(name);
    return b && (*b)->Db() != nullptr;
  }
  // The registry read again from the catalogue store, as after a restart.
  static void Reload() {
    (void)velkorn::Bases.Dispose();
    {
      // The list is cleared under the registry's own mutex after Dispose, so everything Init
      // brings back has been read from the store rather than left over in memory.
      std::unique_lock lk(velkorn::Bases.mtx);
      velkorn::Bases.List.clear();
    }
    // An ASSERT in a void helper returns only from Reload; the calling test goes on.
    ASSERT_TRUE(velkorn::Bases.Init());
  }
  // Reads the record through the getBase command, so tests compare what the command layer reports;
  // a missing base fails inside Ok, and a missing key makes at() throw.
  json Stored(const std::string& name) {
    return Ok("getBase", {{"baseName", name}}).at("BaseInst");
  }
};

TEST_F(BaseCommandsTest, ConnectOnceDisconnectOnlyOwnHolding) {
  MakeBase("b1");
  SessionT& a = NewSession();
  SessionT& b = NewSession();
  EXPECT_EQ(Call("connectBase", {{"baseName", "b1"}}, &a).Code, 0);
  OutPacketT again = Call("connectBase", {{"baseName", "b1"}}, &a);
  // A second connect by the same session is refused and leaves the count at 1.
  EXPECT_EQ(again.Code, 10007);
  EXPECT_EQ(again.Description, "#10007 base already connection");
  EXPECT_EQ(Connections("b1"), 1);

  // b never connected b1: its disconnect releases nothing, a's holding stays.
  EXPECT_EQ(Call("disconnectBase", {{"baseName", "b1"}}, &b).Code, 0);
  EXPECT_TRUE(Open("b1"));
  EXPECT_EQ(Connections("b1"), 1);

  // Once the only holder releases, the count drops to 0 and the base closes.
  EXPECT_EQ(Call("disconnectBase", {{"baseName", "b1"}}, &a).Code, 0);
  EXPECT_EQ(Connections("b1"), 0);
  EXPECT_FALSE(Open("b1"));
  EXPECT_TRUE(a.HeldBases().empty());

  // A refused connect leaves no entry in the session's held bases.
  OutPacketT none = Call("connectBase", {{"baseName", "nobase"}}, &a);
  EXPECT_EQ(none.Code, 11002);
  EXPECT_TRUE(a.HeldBases().empty());
}

TEST_F(BaseCommandsTest, CommonChecksAndUnknownBases) {
  // Each case gives the command, its params and the wanted code; ExpectRefused checks the reply
  // and the ok flag. The first passes a bare string as params, the second a number as baseName.
  const RefusedCall cases[] = {
      {"connectBase", "b1", 11001},
      {"disconnectBase", {{"baseName", 1}}, 11002},
      {"getBase", {{"baseName", "nobase"}}, 10001},
      {"addBase", json::object(), 11002},
      {"addBase", {{"baseName", "bad/name"}}, 11002},
      {"updateBase", {{"baseName", "nobase"}, {"BaseInst", json::object()}}, 11002},
      {"removeBase", {{"baseName", "nobase"}}, -1},
      {"repairBase", {{"baseName", "nobase"}}, 11002},
  };
  for (const RefusedCall& c : cases) {
    // Starts true, so only the call itself can turn it false.
    bool ok = true;
    OutPacketT out = Call(c.cmd, c.p, nullptr, &ok);
    ExpectRefused(c, out, ok);
  }
  EXPECT_EQ(Call("getBase", {{"baseName", "nobase"}}).Description, "#10001 base not found");
}

TEST_F(BaseCommandsTest, AddBaseDefaultsAndStoredLooping) {
  // Only the size is given: the default of 500GB needs that much free space.
  json inst = Ok("addBase", {{"baseName", "plainbase"}, {"db_size", "64mb"}}).at("BaseInst");
  EXPECT_EQ(inst.at("name"), "plainbase");
  EXPECT_EQ(inst.at("fs_type"), "fs_mp");
  EXPECT_EQ(inst.at("db_size"), "64mb");
  EXPECT_EQ(inst.at("auto_save"), false);
  EXPECT_EQ(inst.at("auto_save_duration"), "1m");
  EXPECT_EQ(inst.at("auto_save_interval"), "1m");
  EXPECT_EQ(inst.at("auto_add_series"), false);
  EXPECT_EQ(inst.at("looping"), json({{"type", 0}, {"lt", ""}}));
  EXPECT_FALSE(inst.at("uid").get<std::string>().empty());
  EXPECT_FALSE(inst.at("path").get<std::string>().empty());  // the folder the registry chose
  // Ten keys are checked above; the count pins the whole record at thirteen, so any added or
  // dropped key shows here.
  EXPECT_EQ(inst.size(), 13u);

  Ok("addBase", {{"baseName", "kept"},
                 {"db_size", "64mb"},
                 {"fs_type", "fs"},
                 {"comment", "c"},
                 {"auto_save", true},
                 {"auto_save_interval", "5s"},
                 {"looping", {{"type", 2.9}, {"lt", "30d"}}}});
  // Reading after Reload proves the values were stored, not only held in memory.
  Reload();
  json kept = Stored("kept");
  // The type given as 2.9 comes back as 2.
  EXPECT_EQ(kept.at("looping"), json({{"type", 2}, {"lt", "30d"}}));
  EXPECT_EQ(kept.at("comment"), "c");
  EXPECT_EQ(kept.at("auto_save"), true);
  EXPECT_EQ(kept.at("auto_save_interval"), "5s");
  EXPECT_EQ(kept.at("fs_type"), "fs");
}

TEST_F(BaseCommandsTest, AddBaseRefusalsCreateNothing) {
  struct Case {
    json p;
    int64_t code;
  };
  // A folder inside the fixture's cfg folder.
  const std::string reserved = dir_.str() + "/cfg/inside";
  const Case cases[] = {
      {{{"auto_save", true}, {"auto_save_interval", "fast"}}, 11003},
      {{{"auto_save", true}, {"auto_save_duration", "1 minute"}}, 11003},
      {{{"looping", {{"type", 2}, {"lt", "soon"}}}}, 11046},
      {{{"path", reserved}}, 10004},
  };
  for (const Case& c : cases) {
    json p = c.p;
    // Every case gets the same name and size, so only the listed keys differ from a valid call.
    p["baseName"] = "nb";
    p["db_size"] = "64mb";
    OutPacketT out = Call("addBase", p);
    EXPECT_EQ(out.Code, c.code) << p.dump() << ": " << out.Description;
    // A refusal must leave no base behind, whichever check refused it.
    EXPECT_FALSE(velkorn::Bases.Get("nb")) << p.dump();
  }
  // A bad auto-save text is kept as given while auto-save is off.
  EXPECT_EQ(
      Call("addBase", {{"baseName", "nb"}, {"db_size", "64mb"}, {"auto_save_interval", "fast"}})
          .Code,
      0);
}

TEST_F(BaseCommandsTest, UpdateBaseChangesOnlyGivenKeysAndIsStored) {
  MakeBase("b1");
  const json before = Stored("b1");
  json p = {{"baseName", "b1"}, {"BaseInst", {{"comment", "new"}, {"auto_save", "yes"}}}};
  json reply = Ok("updateBase", p);
  EXPECT_EQ(reply.at("baseName"), "b1");
  json want = before;
  want["comment"] = "new";  // "auto_save" given as a text counts as absent
  EXPECT_EQ(reply.at("BaseInst"), want);
  Reload();
  // The reply matches what a restart reads back.
  EXPECT_EQ(Stored("b1"), want);

  // A rename and a looping change in one call; after reloading, only the new name exists and it
  // carries the new looping.
  Ok("updateBase", {{"baseName", "b1"},
                    {"BaseInst", {{"name", "b2"}, {"looping", {{"type", 1}, {"lt", "2h"}}}}}});
  Reload();
  EXPECT_FALSE(velkorn::Bases.Get("b1"));
  EXPECT_EQ(Stored("b2").at("looping"), json({{"type", 1}, {"lt", "2h"}}));
}

// Two sockets of one account, one changing a base's comment between texts of 40, 400 and 4 000
// letters, the other listing the bases: each list shows one of the comments whole. The list once
// copied the records without their lock, reading a text while it was replaced (under
// ThreadSanitizer a data race; else, at times, freed bytes sent to the client).
TEST_F(BaseCommandsTest, BaseListBesideUpdatesShowsWholeRecords) {
  MakeBase("b1");
  const std::set<std::string> comments{std::string(40, 'a'), std::string(400, 'b'),
                                       std::string(4000, 'c')};
  // Both threads dispatch through this one dispatcher over the fixture's handlers.
  DispatcherT dispatcher(handlers_);
  SessionT& writer = NewSession();
  SessionT& reader = NewSession();
  const std::string before = Stored("b1").at("comment");
  std::atomic<bool> done{false};
  std::thread updates([&] {
    for (int i = 0; i < 120; ++i) {
      // The set keeps its strings sorted, so i % 3 cycles 40 a's, 400 b's, 4 000 c's; 120 updates
      // set each one 40 times.
      const std::string& c = *std::next(comments.begin(), i % 3);
      auto out = dispatcher.Dispatch(
          InPacketT{"updateBase", "1", {{"baseName", "b1"}, {"BaseInst", {{"comment", c}}}}},
          writer);
      EXPECT_TRUE(out && out->Code == 0);
    }
    done = true;
  });
  int lists = 0, torn = 0;
  // Until the last update ends, each listed comment must be the original or one of the three;
  // anything else counts as torn.
  while (!done) {
    auto out = dispatcher.Dispatch(InPacketT{"getBaseList", "2", json::object()}, reader);
    ASSERT_TRUE(out);
    ++lists;
    for (const auto& inst : out->Param.at("BaseList")) {
      const std::string c = inst.at("comment");
      if (c != before && !comments.count(c)) ++torn;
    }
  }
  updates.join();
  // The loop may not run at all if the updates finish first; this catches such a run, which would
  // prove nothing.
  EXPECT_GT(lists, 0);
  EXPECT_EQ(torn, 0);
}

TEST_F(BaseCommandsTest, UpdateBaseRefusalsLeaveTheRecord) {
  MakeBase("b1");
  const json before = Stored("b1");
  SessionT& s = NewSession();
  struct Case {
    json inst;
    int64_t code;
  };
  // A null inst means BaseInst is left out of the params entirely.
  const Case cases[] = {
      {nullptr, 11003},
      {{{"name", ""}}, 11002},
      // The life time is checked before the rename: nothing moves.
      {{{"name", "b9"}, {"comment", "x"}, {"looping", {{"type", 2}, {"lt", "soon"}}}}, 11046},
      {{{"comment", "x"}, {"db_size", "lots"}}, -1},
  };
  for (const Case& c : cases) {
    json p = {{"baseName", "b1"}};
    if (!c.inst.is_null()) p["BaseInst"] = c.inst;
    OutPacketT out = Call("updateBase", p, &s);
    EXPECT_EQ(out.Code, c.code) << p.dump() << ": " << out.Description;
    // The whole record is compared after each refusal, not just the keys the case touched.
    EXPECT_EQ(Stored("b1"), before) << p.dump();
  }
  // An open base cannot be renamed.
  Ok("connectBase", {{"baseName", "b1"}}, &s);
  OutPacketT out = Call("updateBase", {{"baseName", "b1"}, {"BaseInst", {{"name", "b3"}}}}, &s);
  EXPECT_EQ(out.Code, 10005) << out.Description;
  json now = Stored("b1");
  // Connecting changes the status field, so it is copied from before; everything else must be
  // unchanged.
  now["status"] = before.at("status");
  EXPECT_EQ(now, before);
}

TEST_F(BaseCommandsTest, RemoveBase) {
  MakeBase("b1");
  SessionT& s = NewSession();
  Ok("connectBase", {{"baseName", "b1"}}, &s);
  bool ok = true;
  // The refusal carries Code -1 while its description holds the #10002 text.
  OutPacketT out = Call("removeBase", {{"baseName", "b1"}}, &s, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.Code, -1);
  EXPECT_EQ(out.Description, "#10002 base in used");
  EXPECT_TRUE(velkorn::Bases.Get("b1"));

  Ok("disconnectBase", {{"baseName", "b1"}}, &s);
  json p = {{"baseName", "b1"}, {"extra", 1}};
  // The reply echoes the params as sent, unknown keys included.
  EXPECT_EQ(Ok("removeBase", p, &s), p);
  EXPECT_FALSE(velkorn::Bases.Get("b1"));
}

TEST_F(BaseCommandsTest, RepairBaseOfAClosedBaseOnly) {
  MakeBase("b1");
  SessionT& s = NewSession();
  Ok("connectBase", {{"baseName", "b1"}}, &s);
  // A repair is refused while the base is connected.
  EXPECT_EQ(Call("repairBase", {{"baseName", "b1"}}, &s).Code, 110051);
  Ok("disconnectBase", {{"baseName", "b1"}}, &s);

  EXPECT_EQ(Ok("repairBase", {{"baseName", "b1"}}, &s), json::object());
  // The repair reply comes back at once; waiting here keeps the checks on events and status from
  // racing the repair.
  velkorn::WaitRepairs();
  auto events = Log(0).Events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const event::EventT& e) {
    return e.Type == event::BaseRepairStatus;
  }));
  auto base = velkorn::Bases.Get("b1");
  ASSERT_TRUE(base);
  {
    // Status is read under the base's own mutex.
    std::lock_guard lk((*base)->mx);
    EXPECT_FALSE(velkorn::HasStatus((*base)->Status, velkorn::BASE_BUSY));
  }
  // A connect after the repair shows the base is usable again.
  Ok("connectBase", {{"baseName", "b1"}}, &s);
}

}  // namespace
}  // namespace korvald::web_client_api
