// The read commands over a base written through the engine: boundaries, pointers, pointer and
// direction reads with continuation, thinned reads, values, aggregates; their refusals; the
// checks of client pointers; the reply cap and the read deadline.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "Velkorn/record_pointer.h"
#include "lintra/lintra.h"
#include "tamv-convert/convert.h"
#include "tcp_clien_api/base_fixture.h"
#include "tcp_clien_api/lookahead.h"
#include "tcp_clien_api/read_reply.h"
#include "tcp_clien_api/serve.h"

namespace korvald::tcp_clien_api {
namespace {

using testing::Cat;
using testing::Cmd;
using testing::ErrorBytes;
using testing::Text;

constexpr int64_t kBaseId = 7;
constexpr int64_t kSeries = 1;

std::vector<uint8_t> I(int64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}
std::vector<uint8_t> H(int16_t v) {
  return {static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8), static_cast<uint8_t>(v)};
}
std::vector<uint8_t> B(uint8_t v) { return {v}; }

struct Reply {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// Cuts the output of a command loop into its replies (every read reply has a length field).
std::vector<Reply> Split(const std::vector<uint8_t>& out) {
  std::vector<Reply> r;
  size_t at = 0;
  while (at + 5 <= out.size()) {
    Reply one;
    one.type = out[at];
    uint32_t n = 0;
    for (int i = 1; i <= 4; ++i) n = (n << 8) | out[at + static_cast<size_t>(i)];
    at += 5;
    if (at + n > out.size()) break;
    one.payload.assign(out.begin() + static_cast<long>(at),
                       out.begin() + static_cast<long>(at + n));
    at += n;
    r.push_back(std::move(one));
  }
  EXPECT_EQ(at, out.size()) << "trailing bytes after the replies";
  return r;
}

std::string ErrorText(const Reply& r) {
  lintra::LintraT rd(r.payload);
  return r.type == 1 ? rd.GetString().value_or("?") : "(data packet)";
}

struct Row {
  int64_t time = 0;
  std::vector<uint8_t> value;
  std::array<uint8_t, 4> q{};
  bool operator==(const Row&) const = default;
};

std::optional<Row> ReadRow(lintra::LintraT& rd, uint8_t cls) {
  Row row;
  auto t = rd.GetInt();
  if (!t) return std::nullopt;
  row.time = *t;
  int64_t n = 8;
  if (cls == velkorn::BlobClass) {
    auto len = rd.GetInt32();
    if (!len) return std::nullopt;
    n = *len;
  }
  auto v = rd.GetBytes(n);
  auto q = rd.GetBytes(4);
  if (!v || !q) return std::nullopt;
  row.value = *v;
  std::copy(q->begin(), q->end(), row.q.begin());
  return row;
}

struct Range {
  std::string start, end;
  bool cont = false;
  std::vector<Row> rows;
};

Range ParseRange(const Reply& r, uint8_t cls = velkorn::SimpleClass) {
  EXPECT_EQ(r.type, 0) << ErrorText(r);
  Range out;
  lintra::LintraT rd(r.payload);
  out.start = rd.GetString().value_or("?");
  out.end = rd.GetString().value_or("?");
  out.cont = rd.GetByte().value_or(9) == 1;
  const int64_t n = rd.GetInt().value_or(-1);
  for (int64_t i = 0; i < n; ++i) {
    auto row = ReadRow(rd, cls);
    EXPECT_TRUE(row.has_value());
    if (!row) break;
    out.rows.push_back(*row);
  }
  EXPECT_EQ(rd.Remaining(), 0);
  return out;
}

std::vector<uint8_t> Val8(int64_t v) { return I(v); }
std::array<uint8_t, 4> Q(int64_t i) { return {0xC0, 0, 0, static_cast<uint8_t>(i)}; }

class ReadCommandsTest : public testing::BaseFixture {
 protected:
  void SetUp() override {
    BaseFixture::SetUp();
    saved_timeout_ = config::Cfg.DTimeout();
    SetTimeout(std::chrono::minutes(1));
    MakeBase("plant", 4);
    db_ = OpenBase("plant");
    ASSERT_TRUE(db_);
    AddSeries(*db_, kSeries, velkorn::LINT);
    Attach(kBaseId, db_);
  }
  void TearDown() override {
    TEST_SetMaxReplyPayload(0);
    SetTimeout(saved_timeout_);
    buffer_.Dbs.clear();
    db_.reset();
    BaseFixture::TearDown();
  }

  static void SetTimeout(std::chrono::nanoseconds d) {
    config::Cfg.Update([d](config::CfgValuesT& v) { v.WebClientApi.DTimeout = d; });
  }

  void Attach(int64_t base_id, EnginePtr db) {
    dbPair p;
    p.Db = std::move(db);
    p.name = "plant";
    buffer_.Dbs[base_id] = std::move(p);
  }

  // Rows at times `first`, first + step, ... with value i and quality Q(i).
  std::vector<Row> Put(int64_t id, int64_t count, int64_t first = 100, int64_t step = 10) {
    std::vector<Row> rows;
    for (int64_t i = 0; i < count; ++i) {
      const auto q = Q(i);
      const int64_t t = first + i * step;
      auto r = db_->Add(id, t, tamv_types::Value(i), q);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
      rows.push_back(Row{t, Val8(i), q});
    }
    return rows;
  }

  std::string PointerAt(int64_t id, int64_t time) {
    auto p = velkorn::GetCP(db_->GetBlockList(), Resolved(db_->GetBlockList(), id), time);
    EXPECT_TRUE(p.has_value());
    return p ? p->String() : "";
  }

  // Runs the command loop of a connection that holds base id kBaseId.
  std::vector<uint8_t> Serve(const std::vector<uint8_t>& wire, size_t piece = 4096,
                             bool hold = true) {
    return testing::Serve(wire, "plain", buffer_, piece, hold);
  }

  std::vector<Reply> Run(const std::vector<uint8_t>& wire) { return Split(Serve(wire)); }
  Reply One(const std::vector<uint8_t>& wire) {
    auto r = Run(wire);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Reply{} : r[0];
  }

  static std::vector<uint8_t> FromCP(const std::string& cp, uint8_t dir, int64_t limit) {
    return Cmd(23, Cat({I(kBaseId), Text(cp), B(dir), I(limit)}));
  }
  static std::vector<uint8_t> RangeFromCP(const std::string& cp, uint8_t dir, int64_t limit,
                                          int64_t min, int64_t max, int16_t dpi) {
    return Cmd(24, Cat({I(kBaseId), Text(cp), B(dir), I(limit), I(min), I(max), H(dpi)}));
  }
  static std::vector<uint8_t> Direction(int64_t id, uint8_t dir, int64_t limit, int64_t min,
                                        int64_t max, int16_t dpi) {
    return Cmd(25, Cat({I(kBaseId), I(id), B(dir), I(limit), I(min), I(max), H(dpi)}));
  }

  EnginePtr db_;
  BufferT buffer_;
  std::chrono::nanoseconds saved_timeout_{};
};

TEST_F(ReadCommandsTest, BoundaryAndPointerReplyBytes) {
  Put(kSeries, 3, 100, 400);  // 100, 500, 900
  const std::string start = PointerAt(kSeries, 100);
  const std::string end = PointerAt(kSeries, 900);
  auto out = Serve(Cat(
      {Cmd(21, Cat({I(kBaseId), I(kSeries)})), Cmd(22, Cat({I(kBaseId), I(kSeries), I(500)}))}));
  const std::vector<uint8_t> boundary = Cat({I(100), I(900), I(3), Text(start), Text(end)});
  const std::vector<uint8_t> cp = Text(PointerAt(kSeries, 500));
  EXPECT_EQ(out, Cat({{0x00}, testing::Packet(boundary), {0x00}, testing::Packet(cp)}));

  // A series without rows has no block index.
  AddSeries(*db_, 2);
  EXPECT_EQ(Serve(Cmd(21, Cat({I(kBaseId), I(2)}))), ErrorBytes("empty data"));
}

TEST_F(ReadCommandsTest, SingleRowRepliesAndAggregates) {
  Put(kSeries, 6, 100, 10);  // values 0..5 at 100..150
  auto out = Run(
      Cat({Cmd(30, Cat({I(kBaseId), I(kSeries), I(125)})), Cmd(33, Cat({I(kBaseId), I(kSeries)})),
           Cmd(31, Cat({I(kBaseId), I(kSeries), I(100), I(150), I(3)}))}));
  ASSERT_EQ(out.size(), 3u);
  // The latest row at or before 125 is the one at 120.
  EXPECT_EQ(out[0].type, 0);
  EXPECT_EQ(out[0].payload, Cat({I(120), Val8(2), {0xC0, 0, 0, 2}}));
  EXPECT_EQ(out[1].payload, Cat({I(150), Val8(5), {0xC0, 0, 0, 5}}));
  lintra::LintraT rd(out[2].payload);
  auto m = rd.GetMap();
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("min"), lintra::MapValue(int64_t{0}));
  EXPECT_EQ(m->at("max"), lintra::MapValue(int64_t{5}));
}

// Per-tag reads sent behind each other (the series of those further back are looked ahead at
// and prefetched) are answered exactly as the same requests one at a time: with unknown series,
// an unknown base id and a request too short to name a series among them.
TEST_F(ReadCommandsTest, PipelinedPerTagReadsAnswerAsOneAtATime) {
  for (int64_t id = 2; id <= 6; ++id) AddSeries(*db_, id, velkorn::LINT);
  for (int64_t id = 1; id <= 6; ++id) Put(id, 3 + id, 100, 10);
  std::vector<std::vector<uint8_t>> requests;
  for (int round = 0; round < 4; ++round) {
    for (int64_t id = 1; id <= 8; ++id) {  // 7 and 8 are not there
      requests.push_back(Cmd(31, Cat({I(kBaseId), I(id), I(100), I(200), I(2)})));
      requests.push_back(Cmd(33, Cat({I(kBaseId), I(id)})));
      requests.push_back(Cmd(21, Cat({I(kBaseId), I(id)})));
    }
    requests.push_back(Cmd(33, Cat({I(99), I(1)})));  // a base id this connection does not hold
    requests.push_back(Cmd(33, I(kBaseId)));          // no series id
  }
  std::vector<uint8_t> apart, together;
  for (const auto& r : requests) {
    const std::vector<uint8_t> one = Serve(r);
    apart.insert(apart.end(), one.begin(), one.end());
    together.insert(together.end(), r.begin(), r.end());
  }
  EXPECT_EQ(Serve(together, 1 << 20), apart);
  // Replies the stream cannot hold are written one by one: the same bytes.
  EXPECT_EQ(Serve(together, 1 << 20, false), apart);
  // Requests cut across reads are served whole all the same.
  EXPECT_EQ(Serve(together, 7), apart);
}

// The lookahead prefetches for the series reads kObjectsAhead and kEntriesAhead requests on, and
// only when every request up to one lies whole in what it is given, whatever the bytes say: runs
// of random requests (series reads and others, payloads short and long, now and then a length
// field that claims more than there is, or a negative one), cut at every length, against a model
// of the frames the test put there.
TEST(LookaheadTest, PrefetchesOnlyFromWholeFrames) {
  std::mt19937_64 rng(3);
  const std::vector<uint8_t> codes = {21, 22, 25, 31, 33, 23, 24, 26, 32, 7};
  struct Frame {
    size_t end = 0;  // where it ends in the bytes
    uint8_t code = 0;
    bool ids = false;  // its payload starts with a base id and a series id
    int64_t base = 0, id = 0;
  };
  for (int n = 0; n < 400; ++n) {
    std::vector<uint8_t> bytes;
    std::vector<Frame> frames;
    for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k) {
      Frame f;
      f.code = codes[rng() % codes.size()];
      f.base = static_cast<int64_t>(rng() % 5);
      f.id = static_cast<int64_t>(rng());
      std::vector<uint8_t> payload(rng() % 16);  // too short for the ids
      if (rng() % 4 != 0) {
        payload = Cat({I(f.base), I(f.id), std::vector<uint8_t>(rng() % 30, 0x5a)});
        f.ids = true;
      }
      const std::vector<uint8_t> c = Cmd(f.code, payload);
      bytes.insert(bytes.end(), c.begin(), c.end());
      f.end = bytes.size();
      frames.push_back(f);
    }
    // A length that claims more than there is, or the sign bit: no whole frame from it on.
    size_t broken = frames.size();
    if (rng() % 4 == 0) {
      broken = rng() % frames.size();
      const size_t at = broken == 0 ? 0 : frames[broken - 1].end;
      bytes[at + 1] = rng() % 2 ? 0x80 : 0x7f;
    }
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      PrefetchesT want;
      for (size_t k = 0; k < frames.size() && k < broken && frames[k].end <= cut; ++k) {
        const int ahead = static_cast<int>(k) + 1;
        if ((ahead == kObjectsAhead || ahead == kEntriesAhead) && frames[k].ids &&
            IsSeriesRead(frames[k].code)) {
          want.at[want.n++] = PrefetchT{frames[k].base, frames[k].id, ahead == kObjectsAhead};
        }
      }
      const PrefetchesT got = LookAhead(std::span<const uint8_t>(bytes.data(), cut));
      ASSERT_EQ(got.n, want.n) << "run " << n << " cut at " << cut;
      for (size_t k = 0; k < got.n; ++k) EXPECT_EQ(got.at[k], want.at[k]) << "run " << n;
    }
  }
}

TEST_F(ReadCommandsTest, PointerReadsContinueWithoutGapsInBothDirections) {
  const auto rows = Put(kSeries, 10);  // three blocks of 4 rows
  // Forward from the first row, 4 at a time: each continuation starts at the last row returned.
  std::vector<Row> seen;
  std::string cp = PointerAt(kSeries, rows.front().time);
  for (int pass = 0; pass < 10; ++pass) {
    Range r = ParseRange(One(FromCP(cp, velkorn::toMax, 4)));
    for (const Row& row : r.rows) {
      if (seen.empty() || row.time > seen.back().time) seen.push_back(row);
    }
    if (!r.cont) break;
    cp = r.end;
  }
  EXPECT_EQ(seen, rows);

  // Backward from the last row: ascending rows, the exit position in StartCP.
  Range back = ParseRange(One(FromCP(PointerAt(kSeries, rows.back().time), velkorn::toMin, 3)));
  EXPECT_TRUE(back.cont);
  EXPECT_EQ(back.rows, std::vector<Row>(rows.end() - 3, rows.end()));
  EXPECT_EQ(back.end, PointerAt(kSeries, rows.back().time));
  EXPECT_EQ(back.start, PointerAt(kSeries, rows[7].time));

  // A window from a pointer, both directions.
  Range win =
      ParseRange(One(RangeFromCP(PointerAt(kSeries, 100), velkorn::toMax, 100, 130, 170, 0)));
  EXPECT_FALSE(win.cont);
  EXPECT_EQ(win.rows, std::vector<Row>(rows.begin() + 3, rows.begin() + 8));
  Range wback =
      ParseRange(One(RangeFromCP(PointerAt(kSeries, 190), velkorn::toMin, 100, 130, 170, 0)));
  EXPECT_EQ(wback.rows, win.rows);
}

TEST_F(ReadCommandsTest, DirectionReadsAndTheirLimit) {
  const auto rows = Put(kSeries, 10);
  Range fwd = ParseRange(One(Direction(kSeries, velkorn::toMax, 0, 120, 160, 0)));
  EXPECT_EQ(fwd.rows, std::vector<Row>(rows.begin() + 2, rows.begin() + 7));
  Range back = ParseRange(One(Direction(kSeries, velkorn::toMin, 2, 0, 1000, 0)));
  EXPECT_TRUE(back.cont);
  EXPECT_EQ(back.rows, std::vector<Row>(rows.end() - 2, rows.end()));

  // The whole reply of a forward window: StartCP where the walk began (the series' first row),
  // EndCP the first row after the window.
  auto exact = Serve(Direction(kSeries, velkorn::toMax, 0, 120, 130, 0));
  EXPECT_EQ(exact, Cat({{0x00},
                        testing::Packet(Cat({Text(PointerAt(kSeries, 100)),
                                             Text(PointerAt(kSeries, 140)),
                                             B(0),
                                             I(2),
                                             I(120),
                                             Val8(2),
                                             {0xC0, 0, 0, 2},
                                             I(130),
                                             Val8(3),
                                             {0xC0, 0, 0, 3}}))}));

  // A window that misses the series: no rows, empty pointers.
  auto empty = One(Direction(kSeries, velkorn::toMax, 0, 5000, 6000, 0));
  EXPECT_EQ(empty.payload, Cat({Text(""), Text(""), B(0), I(0)}));
}

TEST_F(ReadCommandsTest, DirectionReadWithoutLimitStopsAtTenThousandRows) {
  MakeBase("big", 1000);
  auto big = OpenBase("big");
  ASSERT_TRUE(big);
  AddSeries(*big, 3);
  for (int64_t i = 0; i < 10050; ++i) {
    ASSERT_TRUE(big->Add(3, i, tamv_types::Value(i), Q(0)).has_value());
  }
  Attach(kBaseId, big);
  Range r = ParseRange(One(Direction(3, velkorn::toMax, 0, 0, 20000, 0)));
  EXPECT_TRUE(r.cont);
  ASSERT_EQ(r.rows.size(), 10000u);
  EXPECT_EQ(r.rows.back().time, 9999);
  Range capped = ParseRange(One(Direction(3, velkorn::toMax, 50000, 0, 20000, 0)));
  EXPECT_EQ(capped.rows.size(), 10000u);
}

TEST_F(ReadCommandsTest, ThinnedReadsSendStoredBytes) {
  const auto rows = Put(kSeries, 200, 0, 1);
  for (auto code : {24, 25}) {
    SCOPED_TRACE(code);
    auto wire = code == 24 ? RangeFromCP(PointerAt(kSeries, 0), velkorn::toMax, 10000, 0, 199, 8)
                           : Direction(kSeries, velkorn::toMax, 0, 0, 199, 8);
    Range r = ParseRange(One(wire));
    ASSERT_FALSE(r.rows.empty());
    EXPECT_LT(r.rows.size(), rows.size());
    // Every row sent is a stored row, value bytes and quality as stored.
    for (const Row& row : r.rows) {
      ASSERT_GE(row.time, 0);
      ASSERT_LT(row.time, 200);
      EXPECT_EQ(row, rows[static_cast<size_t>(row.time)]);
    }
    EXPECT_EQ(r.rows.front().time, 0);
    EXPECT_EQ(r.rows.back().time, 199);
  }
  // A window spanning every time with the smallest dpi ends (the interval width saturates).
  Range wide =
      ParseRange(One(Direction(kSeries, velkorn::toMax, 0, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max(), 1)));
  EXPECT_FALSE(wide.rows.empty());
}

TEST_F(ReadCommandsTest, CommonRefusals) {
  Put(kSeries, 2);
  const std::string cp = PointerAt(kSeries, 100);
  const std::vector<std::vector<uint8_t>> requests = {
      {},
      Cat({I(kSeries)}),
      Cat({I(kSeries), I(100)}),
      Cat({Text(cp), B(1), I(5)}),
      Cat({Text(cp), B(1), I(5), I(0), I(900), H(0)}),
      Cat({I(kSeries), B(1), I(5), I(0), I(900), H(0)}),
      Cat({I(kSeries), I(0), I(900), I(3)}),
  };
  const uint8_t codes[] = {21, 22, 30, 23, 24, 25, 31, 33};
  const std::string not_found = "#10008 base id not found";
  for (uint8_t code : codes) {
    SCOPED_TRACE(static_cast<int>(code));
    const auto& rest = code == 21 || code == 33   ? requests[1]
                       : code == 22 || code == 30 ? requests[2]
                       : code == 23               ? requests[3]
                       : code == 24               ? requests[4]
                       : code == 25               ? requests[5]
                                                  : requests[6];
    // No base id field, an unknown one, and one whose entry has no engine.
    dbPair none;
    buffer_.Dbs[99] = none;
    auto out =
        Serve(Cat({Cmd(code, {}), Cmd(code, Cat({I(42), rest})), Cmd(code, Cat({I(99), rest}))}));
    EXPECT_EQ(out, Cat({ErrorBytes(not_found), ErrorBytes(not_found),
                        ErrorBytes("#10009 base not opened")}));
  }
}

struct Refusal {
  const char* name;
  uint8_t code;
  std::vector<uint8_t> fields;  // after the base id
  std::string text;
};

TEST_F(ReadCommandsTest, FieldRefusals) {
  Put(kSeries, 4);
  AddSeries(*db_, 2);  // no rows
  // LTIME is refused for new series; an older series can still carry it.
  AddSeries(*db_, 12);
  ASSERT_TRUE(db_->Series().Update(12, velkorn::LTIME, "s12", "", {}, 0));
  const std::string cp = PointerAt(kSeries, 100);
  std::string bad_crc = cp;
  bad_crc[0] = bad_crc[0] == '0' ? '1' : '0';
  velkorn::RecordPointerT other;
  other.Id = 77;  // a series the base does not know
  other.Offset = 4096;
  const std::string unknown_cp = other.String();
  const std::vector<Refusal> cases = {
      {"21 no series", 21, {}, "#10008 base id not found"},
      {"22 no series", 22, {}, "#16001 series id not found"},
      {"22 no time", 22, I(kSeries), "invalid time"},
      {"23 no pointer", 23, {}, "invalid CP"},
      {"23 pointer not decodable", 23, Cat({Text("zz"), B(1), I(5)}), "#14004 incorrect CP"},
      {"23 unknown series", 23, Cat({Text(unknown_cp), B(1), I(5)}), "invalid record pointer"},
      {"23 direction 4", 23, Cat({Text(cp), B(4), I(5)}), "invalid direct"},
      {"23 no direction", 23, Text(cp), "invalid direct"},
      {"23 limit 0", 23, Cat({Text(cp), B(1), I(0)}), "invalid direct"},
      {"23 direction 3", 23, Cat({Text(cp), B(3), I(5)}), "#14005 incorrect direction"},
      {"24 bad checksum", 24, Cat({Text(bad_crc), B(1), I(5), I(0), I(9), H(0)}),
       "#14004 incorrect CP"},
      {"24 no pointer", 24, {}, "invalid CP"},
      {"24 limit -1", 24, Cat({Text(cp), B(1), I(-1), I(0), I(9), H(0)}), "invalid direct"},
      {"24 no min", 24, Cat({Text(cp), B(1), I(5)}), "invalid minimal time"},
      {"24 no max", 24, Cat({Text(cp), B(1), I(5), I(0)}), "invalid maximal time"},
      {"24 dpi one byte", 24, Cat({Text(cp), B(1), I(5), I(0), I(9), B(0)}), "invalid dpi"},
      {"24 dpi negative", 24, Cat({Text(cp), B(1), I(5), I(0), I(900), H(-4)}), "invalid dpi"},
      {"24 unknown series", 24, Cat({Text(unknown_cp), B(1), I(5), I(0), I(9), H(0)}),
       "invalid record pointer"},
      {"25 no series", 25, {}, "#16001 series id not found"},
      {"25 limit -5", 25, Cat({I(kSeries), B(1), I(-5), I(0), I(900), H(0)}), "invalid limit"},
      {"25 dpi one byte", 25, Cat({I(kSeries), B(1), I(0), I(0), I(900), B(1)}), "invalid dpi"},
      {"25 dpi negative", 25, Cat({I(kSeries), B(1), I(0), I(0), I(900), H(-1)}), "invalid dpi"},
      {"25 unknown series", 25, Cat({I(55), B(1), I(0), I(0), I(900), H(0)}),
       "invalid record pointer"},
      {"25 type without class", 25, Cat({I(12), B(1), I(0), I(0), I(900), H(0)}),
       "#11034 incorrect new series type"},
      {"25 direction 0", 25, Cat({I(kSeries), B(0), I(0), I(0), I(900), H(0)}),
       "#14005 incorrect direction"},
      {"30 no series", 30, {}, "#16001 series id not found"},
      {"30 no time", 30, I(kSeries), "invalid time"},
      {"30 before the first row", 30, Cat({I(kSeries), I(99)}), "no value available"},
      {"31 no min", 31, I(kSeries), "invalid minimal time"},
      {"31 no max", 31, Cat({I(kSeries), I(0)}), "invalid maximal time"},
      {"31 no algorithm", 31, Cat({I(kSeries), I(0), I(9)}), "invalid algorithm"},
      {"33 no series", 33, {}, "#10008 base id not found"},
      {"33 unknown series", 33, I(55), "invalid record pointer"},
      {"33 no rows", 33, I(2), "not index found"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal is one error packet and the next command is read where it starts.
    auto out = Serve(Cat({Cmd(c.code, Cat({I(kBaseId), c.fields})),
                          Cmd(22, Cat({I(kBaseId), I(kSeries), I(100)}))}));
    EXPECT_EQ(out, Cat({ErrorBytes(c.text), {0x00}, testing::Packet(Text(cp))}));
  }
}

// Blob values go out as a 4-byte length and their bytes, whichever read returns them; a value
// longer than a block comes back whole.
TEST_F(ReadCommandsTest, BlobValuesInEveryRead) {
  AddSeries(*db_, 5, velkorn::STRING);
  const std::string long_text(300, 'x');
  ASSERT_TRUE(db_->Add(5, 100, tamv_types::Value(std::string("abc")), Q(1)).has_value());
  ASSERT_TRUE(db_->Add(5, 200, tamv_types::Value(long_text), Q(2)).has_value());
  ASSERT_TRUE(db_->Add(5, 300, tamv_types::Value(std::string("abc")), Q(3)).has_value());
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const std::vector<Row> rows = {
      {100, bytes("abc"), Q(1)}, {200, bytes(long_text), Q(2)}, {300, bytes("abc"), Q(3)}};
  const std::string first = PointerAt(5, 100);
  auto out = Run(
      Cat({FromCP(first, velkorn::toMax, 10), RangeFromCP(first, velkorn::toMax, 10, 0, 1000, 0),
           Direction(5, velkorn::toMin, 0, 0, 1000, 0), Cmd(30, Cat({I(kBaseId), I(5), I(250)})),
           Cmd(33, Cat({I(kBaseId), I(5)}))}));
  ASSERT_EQ(out.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ParseRange(out[i], velkorn::BlobClass).rows, rows);
  }
  EXPECT_EQ(out[3].payload, Cat({I(200), {0, 0, 1, 44}, bytes(long_text), {0xC0, 0, 0, 2}}));
  EXPECT_EQ(out[4].payload, Cat({I(300), {0, 0, 0, 3}, bytes("abc"), {0xC0, 0, 0, 3}}));
}

// A series known only through its blocks is typed SANY (a simple type) whatever its blocks hold.
// The window reads take the class from the type: a blob value there is refused, never sent as
// 8 bytes that would shift every later field of the reply; the pointer read, which goes by the
// class, returns it.
TEST_F(ReadCommandsTest, BlobRowsOfASimplyTypedSeriesAreNotMisframed) {
  ASSERT_TRUE(db_->Series().Store(9, velkorn::BlobClass));
  ASSERT_TRUE(db_->Add(9, 100, tamv_types::Value(tamv_types::Bytes{1, 2, 3}), Q(1)).has_value());
  auto out = Run(Cat({Direction(9, velkorn::toMax, 0, 0, 1000, 0),
                      FromCP(PointerAt(9, 100), velkorn::toMax, 10)}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(ErrorText(out[0]), "#14001 bad value format");
  EXPECT_EQ(ParseRange(out[1], velkorn::BlobClass).rows,
            (std::vector<Row>{{100, {1, 2, 3}, Q(1)}}));
}

// Pointers whose text is well formed but names no row of the series are refused before any
// read: the block layer would otherwise be asked for positions outside the data, the info
// block or another series' block.
TEST_F(ReadCommandsTest, PointersOutsideTheSeriesAreRefused) {
  Put(kSeries, 6);
  AddSeries(*db_, 2);
  Put(2, 2, 1000);
  velkorn::RecordPointerT good;
  ASSERT_TRUE(good.Decode(PointerAt(kSeries, 100)));
  velkorn::RecordPointerT of_other;
  ASSERT_TRUE(of_other.Decode(PointerAt(2, 1000)));
  const int64_t bs = db_->GetBlockSize();
  auto with = [&](int64_t offset, int64_t row) {
    velkorn::RecordPointerT p;
    p.Id = kSeries;
    p.Offset = offset;
    p.Row = row;
    return p.String();
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"info block", with(0, 0)},
      {"not a block start", with(good.Offset + 1, 0)},
      {"negative offset", with(-bs, 0)},
      {"beyond the data", with(bs * 100000, 0)},
      {"block of another series", with(of_other.Offset, 0)},
      {"row past the block", with(good.Offset, 4)},
      {"negative row", with(good.Offset, -1)},
  };
  for (const auto& [name, cp] : cases) {
    SCOPED_TRACE(name);
    auto out =
        Serve(Cat({FromCP(cp, velkorn::toMax, 5), RangeFromCP(cp, velkorn::toMax, 5, 0, 1000, 0)}));
    EXPECT_EQ(out, Cat({ErrorBytes("#14004 incorrect CP"), ErrorBytes("#14004 incorrect CP")}));
  }
}

// A reply that would pass the largest payload is cut: the client goes on from the first row left
// out, as after a row limit, and sees every row once.
TEST_F(ReadCommandsTest, LargeRepliesAreCutAndContinue) {
  const auto rows = Put(kSeries, 30);
  TEST_SetMaxReplyPayload(300);
  std::vector<Row> seen;
  std::string cp = PointerAt(kSeries, rows.front().time);
  for (int pass = 0; pass < 40; ++pass) {
    auto raw = One(FromCP(cp, velkorn::toMax, 1000));
    ASSERT_LE(static_cast<int64_t>(raw.payload.size()), 300);
    Range r = ParseRange(raw);
    ASSERT_FALSE(r.rows.empty());
    for (const Row& row : r.rows) {
      if (seen.empty() || row.time > seen.back().time) seen.push_back(row);
    }
    if (!r.cont) break;
    // The row after the last one sent.
    EXPECT_EQ(r.end, PointerAt(kSeries, r.rows.back().time + 10));
    cp = r.end;
  }
  EXPECT_EQ(seen, rows);

  // Backward: the newest rows stay, StartCP names the newest row left out.
  Range back = ParseRange(One(FromCP(PointerAt(kSeries, rows.back().time), velkorn::toMin, 1000)));
  EXPECT_TRUE(back.cont);
  ASSERT_FALSE(back.rows.empty());
  EXPECT_EQ(back.rows.back(), rows.back());
  EXPECT_EQ(back.start, PointerAt(kSeries, back.rows.front().time - 10));

  // The window reads are cut the same way.
  Range win =
      ParseRange(One(RangeFromCP(PointerAt(kSeries, 100), velkorn::toMax, 1000, 0, 100000, 0)));
  EXPECT_TRUE(win.cont);
  EXPECT_EQ(win.end, PointerAt(kSeries, win.rows.back().time + 10));
}

// A read cut off by its time-out answers with an error packet, so the client's next reply is
// not taken for this one.
TEST_F(ReadCommandsTest, TimedOutReadAnswersWithAnError) {
  Put(kSeries, 4);
  const std::string cp = PointerAt(kSeries, 100);
  SetTimeout(std::chrono::nanoseconds(0));
  auto out =
      Serve(Cat({FromCP(cp, velkorn::toMax, 5), Cmd(22, Cat({I(kBaseId), I(kSeries), I(100)}))}));
  EXPECT_EQ(out, Cat({ErrorBytes("context deadline exceeded"), {0x00}, testing::Packet(Text(cp))}));

  // The deadline tested while the reply is built.
  velkorn::RecWitchCP res;
  res.Recs = std::vector<velkorn::RecT>(1);
  RangeReplyOptions opts;
  opts.deadline = velkorn::ReadClock::now() - std::chrono::seconds(1);
  auto reply = BuildRangeReply(res, opts, tamv_types::NewConvert(tamv_types::ByteOrder::kBigEndian),
                               [](int64_t) { return cust_error::Result<std::string>(""); });
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().IsDeadline());
}

// Values as a reply carries them: stored bytes as they are, decoded values back in their 8-byte
// form, blob values with their length; a value that has no such form is refused rather than sent
// in a shape the client would mis-frame.
TEST(ReadReplyTest, RowValueForms) {
  const auto conv = tamv_types::NewConvert(tamv_types::ByteOrder::kBigEndian);
  struct Case {
    const char* name;
    velkorn::ValueT value;
    uint8_t cls;
    std::optional<std::vector<uint8_t>> wire;  // none: refused
  };
  const std::vector<Case> cases = {
      {"raw", velkorn::Raw8{1, 2, 3, 4, 5, 6, 7, 8}, velkorn::SimpleClass,
       std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}},
      {"decoded signed", int64_t{-2}, velkorn::SimpleClass, I(-2)},
      {"decoded unsigned", uint64_t{200}, velkorn::SimpleClass, I(200)},
      {"decoded bool", true, velkorn::SimpleClass, I(1)},
      {"decoded char", std::string("A"), velkorn::SimpleClass, I(0x41)},
      {"decoded double", 1.5, velkorn::SimpleClass,
       std::vector<uint8_t>{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"short bytes in a simple row", velkorn::Bytes{1, 2, 3}, velkorn::SimpleClass, std::nullopt},
      {"long text in a simple row", std::string("abc"), velkorn::SimpleClass, std::nullopt},
      {"no value", std::monostate{}, velkorn::SimpleClass, std::nullopt},
      {"blob bytes", velkorn::Bytes{'a', 'b', 'c'}, velkorn::BlobClass,
       std::vector<uint8_t>{0, 0, 0, 3, 'a', 'b', 'c'}},
      {"blob text", std::string("abc"), velkorn::BlobClass,
       std::vector<uint8_t>{0, 0, 0, 3, 'a', 'b', 'c'}},
      {"raw bytes in a blob row", velkorn::Raw8{}, velkorn::BlobClass, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velkorn::RecT rec;
    rec.Time = 5;
    rec.Value = c.value;
    rec.Q = {1, 2, 3, 4};
    auto w = BuildRowReply(rec, c.cls, conv);
    ASSERT_EQ(w.has_value(), c.wire.has_value());
    if (!w) continue;
    auto bytes = w->GetPack();
    const auto payload = Cat({I(5), *c.wire, {1, 2, 3, 4}});
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
              Cat({{0x00}, testing::Packet(payload)}));
  }
}

// A range reply of stored-byte rows mixed with decoded ones, across several staged runs, is
// byte for byte the reply built one row at a time.
TEST(ReadReplyTest, RangeReplyRowsEqualRowByRowForm) {
  const auto conv = tamv_types::NewConvert(tamv_types::ByteOrder::kBigEndian);
  velkorn::RecWitchCP res;
  res.StartCP = "s";
  res.EndCP = "e";
  res.Recs.emplace();
  for (int64_t k = 0; k < 700; ++k) {
    velkorn::RecT r;
    r.Time = k * 1000 - 5;
    if (k % 97 == 0 || k == 256 || k == 511) {
      r.Value = -k;  // decoded rows break the runs
    } else {
      r.Value = velkorn::Raw8{uint8_t(k), 2, 3, 4, 5, 6, 7, uint8_t(k >> 8)};
    }
    r.Q = {uint8_t(k), 0, 0, 9};
    res.Recs->push_back(r);
  }
  auto reply = BuildRangeReply(res, RangeReplyOptions{}, conv,
                               [](int64_t) { return cust_error::Result<std::string>("x"); });
  ASSERT_TRUE(reply) << reply.error().Message();
  auto want = lintra::LintraT::NewFlow(0, -1);
  want.AddString("s");
  want.AddString("e");
  want.AddByte(0);
  want.AddInt64(700);
  for (const velkorn::RecT& r : *res.Recs)
    ASSERT_TRUE(AppendRow(want, r, velkorn::SimpleClass, conv));
  auto got = reply->GetPack();
  auto exp = want.GetPack();
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
            std::vector<uint8_t>(exp.begin(), exp.end()));
}

TEST(ReadReplyTest, AggregateMapForms) {
  velkorn::math_select::MathMap m;
  m["min"] = int16_t{-3};
  m["max"] = uint64_t{std::numeric_limits<uint64_t>::max()};
  m["average"] = 2.5;
  m["work_time"] = int64_t{40};
  m["small"] = uint8_t{7};
  m["none"] = std::monostate{};
  m["flag"] = true;
  m["raw"] = velkorn::Raw8{1, 2, 3, 4, 5, 6, 7, 8};
  // The bytes of the map codec for the map forms; no value is left out.
  lintra::MapT want;
  want["min"] = int64_t{-3};
  want["max"] = int64_t{-1};  // the same 64 bits
  want["average"] = 2.5;
  want["work_time"] = int64_t{40};
  want["small"] = uint8_t{7};
  want["flag"] = true;
  want["raw"] = std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8};
  auto expected = lintra::LintraT::NewFlow(1, -1);
  expected.AddMap(want);
  auto got = lintra::LintraT::NewFlow(1, -1);
  AddMathMap(got, m);
  auto e = expected.GetPack();
  auto g = got.GetPack();
  EXPECT_EQ(std::vector<uint8_t>(g.begin(), g.end()), std::vector<uint8_t>(e.begin(), e.end()));
}

}  // namespace
}  // namespace korvald::tcp_clien_api
