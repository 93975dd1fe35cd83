// The series commands over the command loop: create, update, remove and the three descriptions
// with their exact replies, the refusal of every missing or bad field, the events of the changes,
// and the base held for each command only.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Velkorn/Util/duration.h"
#include "Velkorn/bases.h"
#include "event/event_system.h"
#include "tcp_clien_api/base_fixture.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/event_recorder.h"
#include "tcp_clien_api/refused_request.h"
#include "tcp_clien_api/serve.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Cmd;
using testing::Data;
using testing::ErrorBytes;
using testing::I64;
using testing::kAck;
using testing::Serve;
using testing::Text;

// The request fields of a create or an update after the base name.
Bytes SeriesFields(int64_t id, const std::string& name, int64_t type, uint8_t view = 0,
                   const std::string& comment = "", uint8_t looping = 0,
                   const std::string& lt = "") {
  // Fields in wire order: an 8-byte id, the name as text, an 8-byte type, one view mode byte, the
  // comment, one looping type byte and the life time text. With the defaults, SeriesFields(2,
  // "two", INT) is 33 bytes, since each text is a 4-byte length followed by its bytes.
  return Cat({I64(id), Text(name), I64(type), {view}, Text(comment), {looping}, Text(lt)});
}

// A series description as the replies carry it.
Bytes SeriesDescription(int64_t id, const std::string& name, uint8_t cls, int64_t type,
                        uint8_t view, const std::string& comment, uint8_t looping,
                        const std::string& lt) {
  // Same layout as the request fields, but with a class byte between the name and the type. The
  // tests expect 0 for LREAL, INT and DINT, and 1 for STRING, WSTRING and BANY.
  return Cat({I64(id), Text(name), {cls}, I64(type), {view}, Text(comment), {looping}, Text(lt)});
}

using testing::EventRecorder;

// Each test starts with the base "plant" made and a recorder attached to the event system, so
// every announcement a command makes can be compared afterwards.
class SeriesCommandsTest : public testing::BaseFixture {
 protected:
  void SetUp() override {
    BaseFixture::SetUp();
    MakeBase("plant");
    // Attached after the base is made and before any command, so the recorder holds only what the
    // test's own commands announce.
    recorder_ = std::make_shared<EventRecorder>();
    key_ = event::Event().Attach(recorder_);
  }
  void TearDown() override {
    // Uses the key SetUp stored, and does so before the base fixture's own teardown.
    event::Event().Detach(key_);
    BaseFixture::TearDown();
  }

  // Create and Update both put the base name text in front of the same fields and differ only in
  // the command code.
  static Bytes Create(const std::string& base, const Bytes& fields) {
    return Cmd(SeriesCreate, Cat({Text(base), fields}));
  }
  static Bytes Update(const std::string& base, const Bytes& fields) {
    return Cmd(SeriesUpdate, Cat({Text(base), fields}));
  }
  // Always asks the base "plant".
  static Bytes ById(int64_t id) { return Cmd(SeriesGetInfoById, Cat({Text("plant"), I64(id)})); }

  // The base's record: open engine and connection count.
  static std::shared_ptr<velkorn::BaseT> Plant() { return *velkorn::Bases.Get("plant"); }

  std::shared_ptr<EventRecorder> recorder_;
  // Stays -1 until SetUp attaches the recorder.
  int64_t key_ = -1;
};

TEST_F(SeriesCommandsTest, CreateDescribeAndUpdate) {
  // Three creates and then the three descriptions, all in one served stream, so each reply must
  // start where the one before it ended.
  Bytes out =
      Serve(Cat({Create("plant", SeriesFields(7, "flow", velkorn::LREAL, 3, "m3/h", 2, "7d")),
                 Create("plant", SeriesFields(8, "", velkorn::STRING)),
                 Create("plant", SeriesFields(-9, "raw", velkorn::BANY, 0, "", 1, "")), ById(7),
                 Cmd(SeriesGetInfo, Cat({Text("plant"), Text("raw")})),
                 Cmd(SeriesGetAll, Text("plant"))}),
            "admin");
  Bytes flow = SeriesDescription(7, "flow", 0, velkorn::LREAL, 3, "m3/h", 2, "7d");
  // An empty name is accepted on create, though the second batch below shows an update with an
  // empty name being refused.
  Bytes empty = SeriesDescription(8, "", 1, velkorn::STRING, 0, "", 0, "");
  Bytes raw = SeriesDescription(-9, "raw", 1, velkorn::BANY, 0, "", 1, "");
  // The list reply is a count of 3 followed by the descriptions in the order -9, 7, 8, not in
  // creation order.
  EXPECT_EQ(out,
            Cat({kAck, kAck, kAck, Data(flow), Data(raw), Data(Cat({I64(3), raw, flow, empty}))}));

  // Class 1 stays class 1: WSTRING is accepted, INT refused; an update needs a name.
  out = Serve(Cat({Update("plant", SeriesFields(8, "text", velkorn::WSTRING, 1, "c", 2, "1h")),
                   Update("plant", SeriesFields(8, "text", velkorn::INT)),
                   Update("plant", SeriesFields(7, "", velkorn::LREAL)),
                   Update("plant", SeriesFields(7, "flow", velkorn::LTIME)), ById(8)}),
              "admin");
  // Expected twice: once for INT on the class-1 series 8, and once for LTIME on series 7. Neither
  // refusal changes the series, as the final description of 8 shows.
  const Bytes type_error = ErrorBytes("#16004 incorrect series type");
  EXPECT_EQ(out, Cat({kAck, type_error, ErrorBytes("#16003 incorrect series name"), type_error,
                      Data(SeriesDescription(8, "text", 1, velkorn::WSTRING, 1, "c", 2, "1h"))}));

  // The base was opened for each command only; what they did is on disk with its first blocks.
  EXPECT_FALSE(Plant()->Db());
  // No engine held and no connections: every command above released the base when it finished.
  EXPECT_EQ(Plant()->GetConnectionsCount(), 0);
  EnginePtr db = OpenBase("plant");
  ASSERT_TRUE(db);
  auto text = db->Series().Load(8).value();
  ASSERT_TRUE(text);
  // The life time text is stored parsed, so "1h" becomes one hour and "7d" becomes 24 * 7 hours.
  EXPECT_EQ(text->Looping.LifeTime, std::chrono::hours(1));
  EXPECT_EQ(db->Series().Load(7).value()->Looping.LifeTime, std::chrono::hours(24 * 7));
  // Every created id has a variable in the engine, including the negative one.
  for (int64_t id : {7, 8, -9}) EXPECT_TRUE(db->GetVar(id)) << id;
}

TEST_F(SeriesCommandsTest, RefusedRequests) {
  {
    // The base is closed again before the commands: each opens it for itself.
    auto key = DBs().Connect("plant");
    // Series 1 "one" is added through a direct connection that is then dropped, so each command
    // below finds the base closed.
    ASSERT_TRUE(key);
    AddSeries(**DBs().Get(*key), 1, velkorn::INT, "one");
    ASSERT_TRUE(DBs().Disconnect(*key));
  }
  // The expected text comes from the duration parser itself, so this case follows that parser's
  // wording.
  const std::string bad_lt = util::ParseDuration("3q").error().Message();
  const Bytes overlong = testing::OverlongText();
  auto create_upto = [](int fields) {
    Bytes all = SeriesFields(2, "two", velkorn::INT);
    // Offsets at which each field after the id ends.
    const size_t ends[] = {8, 15, 23, 24, 28, 29, 33};
    // Cuts the create request right after a field. ends[] follows the 33-byte layout: id to 8,
    // "two" to 15, type to 23, view to 24, empty comment to 28, looping to 29, empty life time to
    // 33. So create_upto(3) stops after the type and must fail on the view mode.
    return Cat({Text("plant"), Bytes(all.begin(), all.begin() + ends[fields - 1])});
  };
  // The order of the checks shows in these cases. Create looks up the base before reading the id,
  // while update reports the missing fields of "nowhere" before looking up the base.
  const testing::RefusedRequest cases[] = {
      {"create: no base", Cmd(SeriesCreate, {}), "#10010 incorrect base name"},
      {"create: overlong base name", Cmd(SeriesCreate, overlong), "#10010 incorrect base name"},
      {"create: unknown base first", Cmd(SeriesCreate, Text("nowhere")), "#10001 base not found"},
      {"create: no id", Cmd(SeriesCreate, Text("plant")), "incorrect id"},
      {"create: no name", Cmd(SeriesCreate, create_upto(1)), "#16003 incorrect series name"},
      {"create: no type", Cmd(SeriesCreate, create_upto(2)), "#16004 incorrect series type"},
      {"create: no view mode", Cmd(SeriesCreate, create_upto(3)),
       "#16005 incorrect series time mode"},
      {"create: no comment", Cmd(SeriesCreate, create_upto(4)), "incorrect series comment"},
      {"create: overlong comment", Cmd(SeriesCreate, Cat({create_upto(4), overlong})),
       "incorrect series comment"},
      {"create: no looping type", Cmd(SeriesCreate, create_upto(5)),
       "incorrect series looping type"},
      {"create: no life time", Cmd(SeriesCreate, create_upto(6)),
       "incorrect series looping duration time"},
      {"create: LTIME", Create("plant", SeriesFields(2, "t", velkorn::LTIME)),
       "#16004 incorrect series type"},
      {"create: type 29", Create("plant", SeriesFields(2, "t", 29)),
       "#16004 incorrect series type"},
      {"create: type -1", Create("plant", SeriesFields(2, "t", -1)),
       "#16004 incorrect series type"},
      {"create: bad life time", Create("plant", SeriesFields(2, "t", velkorn::INT, 0, "", 2, "3q")),
       bad_lt},
      {"create: id in use", Create("plant", SeriesFields(1, "t", velkorn::INT)),
       "#11030 incorrect series id exist"},
      {"update: no base", Cmd(SeriesUpdate, {}), "#10010 incorrect base name"},
      {"update: no id before the base", Cmd(SeriesUpdate, Text("nowhere")),
       "#16003 incorrect series name"},
      {"update: unknown base", Update("nowhere", SeriesFields(1, "t", velkorn::INT)),
       "#10001 base not found"},
      {"update: no looping type", Cmd(SeriesUpdate, create_upto(5)),
       "incorrect series looping type"},
      {"update: unknown id", Update("plant", SeriesFields(5, "t", velkorn::INT)),
       "#16001 series id not found"},
      {"update: class change", Update("plant", SeriesFields(1, "t", velkorn::STRING)),
       "#16004 incorrect series type"},
      {"update: bad life time", Update("plant", SeriesFields(1, "t", velkorn::INT, 0, "", 2, "3q")),
       bad_lt},
      {"remove: no base", Cmd(SeriesRemove, {}), "#10010 incorrect base name"},
      {"remove: no id", Cmd(SeriesRemove, Text("plant")), "#16003 incorrect series name"},
      {"remove: unknown base", Cmd(SeriesRemove, Cat({Text("nowhere"), I64(1)})),
       "#10001 base not found"},
      {"remove: unknown id", Cmd(SeriesRemove, Cat({Text("plant"), I64(5)})),
       "#11035 series not found"},
      {"by name: no base", Cmd(SeriesGetInfo, {}), "#10010 incorrect base name"},
      {"by name: no name", Cmd(SeriesGetInfo, Text("plant")), "#16003 incorrect series name"},
      {"by name: unknown name", Cmd(SeriesGetInfo, Cat({Text("plant"), Text("One")})),
       "#16006 series not found"},
      {"by id: no id", Cmd(SeriesGetInfoById, Text("plant")), "#16001 series id not found"},
      {"by id: unknown id", ById(5), "#16006 series not found"},
      {"list: no base", Cmd(SeriesGetAll, {}), "#10010 incorrect base name"},
      {"list: unknown base", Cmd(SeriesGetAll, Text("nowhere")), "#10001 base not found"},
  };
  // Each refusal is followed by a list. If a refusal read too few or too many bytes, that list
  // would be misread, and it must still show series 1 alone.
  for (const testing::RefusedRequest& c : cases) {
    // Each refusal is followed by a command that must be read from the right place.
    EXPECT_EQ(
        Serve(Cat({c.request, Cmd(SeriesGetAll, Text("plant"))}), "admin"),
        Cat({ErrorBytes(c.error),
             Data(Cat({I64(1), SeriesDescription(1, "one", 0, velkorn::INT, 0, "", 0, "")}))}))
        << c.what;
  }
  // After every refusal the base is closed again, no connection is left, and nothing was
  // announced.
  EXPECT_FALSE(Plant()->Db());
  EXPECT_EQ(Plant()->GetConnectionsCount(), 0);
  EXPECT_TRUE(recorder_->Seen().empty());
}

TEST_F(SeriesCommandsTest, ChangesAreAnnounced) {
  // Creates, updates and removes id 42, then asks for it by id. The last reply proves the remove
  // took effect.
  Bytes out = Serve(Cat({Create("plant", SeriesFields(42, "tank", velkorn::INT, 1, "c", 2, "1h")),
                         Update("plant", SeriesFields(42, "renamed", velkorn::DINT, 4, "d", 1, "")),
                         Cmd(SeriesRemove, Cat({Text("plant"), I64(42)})), ById(42)}),
                    "admin");
  EXPECT_EQ(out, Cat({kAck, kAck, kAck, ErrorBytes("#16006 series not found")}));
  // The base part of the add and update events, with the path built from the fixture's directory.
  const std::string base = R"("BaseInst":{"name":"plant","comment":"","path":")" +
                           (dir_ / "db" / "plant").string() + R"(","looping":{"type":0,"lt":""}})";
  // One event per change, of types 3, 5 and 4. Ids are sent as strings, and the series type as its
  // numeric code.
  EXPECT_EQ(recorder_->Seen(),
            (std::vector<std::string>{
                R"({"type":3,"event":{"cmd":"addSeries","id":"","p":{)" + base +
                    R"(,"SeriesInst":{"name":"tank","type":2,"class":0,"view_time_mod":1,)"
                    R"("id":"42","comment":"c","looping":{"type":2,"lt":"1h"}}},"code":0,)"
                    R"("desc":""}})",
                R"({"type":5,"event":{"cmd":"updateSeries","id":"","p":{)" + base +
                    R"(,"SeriesInst":{"name":"renamed","type":3,"class":0,"view_time_mod":4,)"
                    R"("id":"42","comment":"d","looping":{"type":1,"lt":""}}},"code":0,)"
                    R"("desc":""}})",
                R"({"type":4,"event":{"cmd":"removeSeries","id":"","p":{"baseName":"plant",)"
                R"("seriesId":"42"},"code":0,"desc":""}})",
            }));
}

TEST_F(SeriesCommandsTest, HeldBaseStaysOpenAndRemovedIdIsFree) {
  // The test holds its own open engine, so the commands must use it and leave it open.
  EnginePtr db = OpenBase("plant");
  ASSERT_TRUE(db);
  AddSeries(*db, 3, velkorn::INT, "three");
  // A view time mode above 255 set through another API is reported in its low 8 bits.
  ASSERT_TRUE(db->Series().Update(3, velkorn::INT, "three", "", {}, 0x1ff));
  // Read after the test's own open, so the commands must leave the count exactly as they found it.
  const int64_t held = Plant()->GetConnectionsCount();
  // The list right after the remove is empty, and then id 3 is created again with another type.
  Bytes out = Serve(Cat({ById(3), Cmd(SeriesRemove, Cat({Text("plant"), I64(3)})),
                         Cmd(SeriesGetAll, Text("plant")),
                         Create("plant", SeriesFields(3, "again", velkorn::STRING))}),
                    "admin");
  // The stored 0x1ff view mode comes back as 0xff. The list holds only the count 0.
  EXPECT_EQ(out, Cat({Data(SeriesDescription(3, "three", 0, velkorn::INT, 0xff, "", 0, "")), kAck,
                      Data(I64(0)), kAck}));
  // The commands worked on the held engine; they did not close it and did not open another.
  EXPECT_EQ(Plant()->Db(), db);
  EXPECT_EQ(Plant()->GetConnectionsCount(), held);
  // The new series' first block is its own, not the removed series' last block.
  EXPECT_EQ(db->Series().Load(3).value()->Class, velkorn::BlobClass);
  // The last-blocks entry of id 3 belongs to the new blob series.
  auto last = db->GetBlockList().LastBlocks().Load(3);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Class, velkorn::BlobClass);
}

// Creates that lie whole in the read buffer together are made as one job; every one is answered,
// announced and stored exactly as when each comes alone (here: the same wire read one byte at a
// time), refusals and the creates of another base among them, and the base files come out the
// same byte for byte.
TEST_F(SeriesCommandsTest, PipelinedCreatesAsOneAtATime) {
  // The same sequence is built for any pair of bases. That lets it run twice on fresh pairs: once
  // whole and once a byte at a time.
  auto wire = [](const std::string& x, const std::string& y) {
    return Cat({Create(x, SeriesFields(1, "a", velkorn::LREAL)),
                Create(x, SeriesFields(2, "b", velkorn::STRING)),
                Create(x, SeriesFields(1, "again", velkorn::INT)),  // taken earlier in the run
                Create(x, SeriesFields(3, "t", velkorn::LTIME)),
                Create("nowhere", SeriesFields(4, "n", velkorn::INT)),
                Create(x, SeriesFields(5, "lt", velkorn::INT, 0, "", 2, "3q")),
                Create(y, SeriesFields(6, "other", velkorn::INT)),
                Create(x, SeriesFields(7, "e", velkorn::INT, 9, "c", 2, "1h")),
                Cmd(SeriesGetInfoById, Cat({Text(x), I64(1)})),
                Create(x, SeriesFields(8, "f", velkorn::INT)),
                Cmd(SeriesRemove, Cat({Text(x), I64(2)})),
                // The first takes the removed series' record slot, the second goes at the end.
                Create(x, SeriesFields(9, "g", velkorn::INT)),
                Create(x, SeriesFields(10, "h", velkorn::BANY)), Cmd(SeriesGetAll, Text(x)),
                Cmd(SeriesGetAll, Text(y))});
  };
  // Fresh bases for the second run, so both runs start from the same empty state.
  MakeBase("site");
  MakeBase("plant1");
  MakeBase("site1");
  const Bytes together = Serve(wire("plant", "site"), "admin");
  // Take empties the recorder, so the count after the second run holds only that run's events.
  const size_t announced = recorder_->Take().size();
  // The last argument feeds the wire one byte at a time, so no two creates ever lie in the buffer
  // together.
  const Bytes alone = Serve(wire("plant1", "site1"), "admin", 1);
  EXPECT_EQ(together, alone);
  EXPECT_EQ(announced, recorder_->Take().size());
  // The seven are ids 1, 2, 6, 7, 8, 9 and 10. The repeated id 1, the LTIME type, the unknown base
  // and the bad life time are refused.
  EXPECT_EQ(announced, 8u);  // seven creates and a remove
  const Bytes a = SeriesDescription(1, "a", 0, velkorn::LREAL, 0, "", 0, "");
  // The first reply is an acknowledgement, and the by-id reply carries series 1 "a". So the batch
  // was really stored, not refused as a whole.
  EXPECT_EQ(Bytes(together.begin(), together.begin() + 1), kAck);
  EXPECT_NE(std::search(together.begin(), together.end(), a.begin(), a.end()), together.end());
  // For each file kind, each base of the first run must match its counterpart from the second run
  // byte for byte.
  for (const char* ext : {".srd", ".db", ".bmi"}) {
    auto bytes = [&](const std::string& name) {
      std::ifstream in(dir_ / "db" / name / (name + ext), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes("plant"), bytes("plant1")) << ext;
    EXPECT_EQ(bytes("site"), bytes("site1")) << ext;
  }
}

}  // namespace
}  // namespace korvald::tcp_clien_api
