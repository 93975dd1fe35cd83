// Rows over TCP against the real binary: series of every value class written in order and out of
// order, read back by time, by window in both directions and from record pointers with every
// time, value and quality byte compared; a range deleted across blocks; the blocks of a removed
// series reused; requests sent without waiting for their replies, answered one by one in order;
// and the exact refusals of the read commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "testing/test_dir.h"

namespace korvald::testing {
namespace {

enum Code : uint8_t {
  kBaseCreate = 1,
  kBaseOpen = 2,
  kBaseClose = 7,
  kSeriesCreate = 8,
  kSeriesRemove = 9,
  kSeriesGetAll = 11,
  kGetBoundary = 21,
  kGetCP = 22,
  kGetFromCP = 23,
  kRangeFromCP = 24,
  kRangeDirection = 25,
  kAddRow = 26,
  kDeleteRows = 28,
  kValueAtTime = 30,
  kAddRows = 32,
  kLastValue = 33,
};
constexpr uint8_t kToMax = 1;
constexpr uint8_t kToMin = 2;
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kBaseId = 1;

// Type codes used here: 8-byte values, texts, byte strings.
constexpr int64_t kLREAL = 10;
constexpr int64_t kLINT = 4;
constexpr int64_t kSTRING = 19;
constexpr int64_t kBANY = 28;

struct Row {
  int64_t time = 0;
  Bytes value;
  Bytes q;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.time << ", " << r.value.size() << " value bytes}";
}

struct Range {
  std::string start, end;
  bool more = false;
  std::vector<Row> rows;
};

Row ReadRow(FieldReader& f, bool blob) {
  Row r;
  r.time = f.I64();
  r.value = f.Raw(blob ? f.U32() : 8);
  r.q = f.Raw(4);
  return r;
}

std::optional<Range> ParseRange(const Reply& reply, bool blob) {
  if (!reply.ok) return std::nullopt;
  FieldReader f(reply.payload);
  Range r;
  r.start = f.Text();
  r.end = f.Text();
  r.more = f.Byte() != 0;
  int64_t n = f.I64();
  for (int64_t i = 0; i < n && !f.bad; ++i) r.rows.push_back(ReadRow(f, blob));
  if (f.bad || !f.AtEnd()) return std::nullopt;
  return r;
}

// The stored rows of one series as the test wrote them.
struct Series {
  int64_t id;
  int64_t type;
  bool blob;
  std::map<int64_t, Row> rows;

  std::vector<Row> Window(int64_t from, int64_t to) const {
    std::vector<Row> out;
    for (auto it = rows.lower_bound(from); it != rows.end() && it->first <= to; ++it) {
      out.push_back(it->second);
    }
    return out;
  }
};

Bytes Quality(int64_t time) {
  return {0xC0, static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 8), 0x01};
}

Bytes ValueOf(const Series& s, int64_t time, int variant = 0) {
  if (!s.blob) return I64(time * 7 + 3 + variant);
  if (s.type == kSTRING) {
    // Lengths from one byte to several blocks.
    size_t len = 1 + static_cast<size_t>((time * 37 + variant) % 900);
    if (time % 11 == 0) len = 9000;
    return Bytes(len, static_cast<uint8_t>('a' + time % 26));
  }
  Bytes b;
  for (int i = 0; i < 3 + time % 50; ++i) b.push_back(static_cast<uint8_t>(time * i + variant));
  b.push_back(0);  // byte strings may hold zero bytes
  return b;
}

// A row after its series id, as DataAddRow and the records of DataAddRows carry it: the value
// class, the time, the value (8 bytes, or a 4-byte length and the bytes) and the quality.
Bytes RowFields(const Series& s, const Row& row) {
  Bytes value = s.blob ? Cat({U32(static_cast<uint32_t>(row.value.size())), row.value}) : row.value;
  return Cat({{static_cast<uint8_t>(s.blob ? 1 : 0)}, I64(row.time), value, row.q});
}

class TcpRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTcpConfig(dir_.path(), port_);
    ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir_.path(), "Admin", password_));
    ASSERT_NO_FATAL_FAILURE(StartServer(dir_.path(), port_, server_));
    client_ = std::make_unique<TcpClient>(port_);
    ASSERT_TRUE(client_->ok());
    ASSERT_FALSE(client_->LogIn("admin", password_).empty());
  }
  void TearDown() override {
    client_.reset();
    StopServer(server_);
  }

  TcpClient& c() { return *client_; }

  // Creates the base "plant" (200 rows per block, one data file) and opens it as kBaseId.
  void MakePlant() {
    Reply r = c().Ack(kBaseCreate, Cat({Text("plant"), Text(""), Text((dir_ / "db").string()),
                                        Text("fs"), Text("64mb")}));
    ASSERT_TRUE(r.ok) << r.error;
    r = c().Ack(kBaseOpen, Cat({I64(kBaseId), Text("plant")}));
    ASSERT_TRUE(r.ok) << r.error;
  }

  static Bytes CreateFields(const Series& s) {
    return Cat({Text("plant"),
                I64(s.id),
                Text("s" + std::to_string(s.id)),
                I64(s.type),
                {0},
                Text(""),
                {0},
                Text("")});
  }

  void CreateSeries(const Series& s) {
    Reply r = c().Ack(kSeriesCreate, CreateFields(s));
    ASSERT_TRUE(r.ok) << r.error;
  }

  // One row through DataAddRow; `variant` makes a different value and quality for the time.
  void AddRow(Series& s, int64_t time, int variant = 0) {
    Row row{time, ValueOf(s, time, variant), Quality(time + variant)};
    Reply r = c().Ack(kAddRow, Cat({I64(kBaseId), I64(s.id), RowFields(s, row)}));
    ASSERT_TRUE(r.ok) << "time " << time << ": " << r.error;
    s.rows[time] = std::move(row);
  }

  // Rows through one DataAddRows batch.
  void AddRows(Series& s, const std::vector<int64_t>& times) {
    Bytes payload = I64(kBaseId);
    for (int64_t t : times) {
      Row row{t, ValueOf(s, t), Quality(t)};
      payload = Cat({payload, I64(s.id), RowFields(s, row)});
      s.rows[t] = std::move(row);
    }
    Reply r = c().Ack(kAddRows, payload);
    ASSERT_TRUE(r.ok) << r.error;
  }

  std::optional<Range> Direction(const Series& s, uint8_t dir, int64_t limit, int64_t from,
                                 int64_t to) {
    return ParseRange(
        c().Data(kRangeDirection,
                 Cat({I64(kBaseId), I64(s.id), {dir}, I64(limit), I64(from), I64(to), I16(0)})),
        s.blob);
  }

  // Every row of the series, from its first-block pointer forward through the continuations.
  std::vector<Row> WalkFrom(const Series& s, const std::string& cp, uint8_t dir, int64_t limit) {
    std::vector<Row> all;
    std::string at = cp;
    for (int guard = 0; guard < 1000; ++guard) {
      auto r = ParseRange(c().Data(kGetFromCP, Cat({I64(kBaseId), Text(at), {dir}, I64(limit)})),
                          s.blob);
      EXPECT_TRUE(r);
      if (!r) break;
      // A continuation starts again with the row it stopped at.
      std::vector<Row> rows = r->rows;
      if (dir == kToMax) {
        if (!all.empty() && !rows.empty() && rows.front() == all.back()) rows.erase(rows.begin());
        all.insert(all.end(), rows.begin(), rows.end());
      } else {
        if (!all.empty() && !rows.empty() && rows.back() == all.front()) rows.pop_back();
        all.insert(all.begin(), rows.begin(), rows.end());
      }
      if (!r->more) break;
      at = dir == kToMax ? r->end : r->start;
    }
    return all;
  }

  std::string PointerAt(const Series& s, int64_t time) {
    Reply r = c().Data(kGetCP, Cat({I64(kBaseId), I64(s.id), I64(time)}));
    EXPECT_TRUE(r.ok) << r.error;
    FieldReader f(r.payload);
    return f.Text();
  }

  std::optional<Row> ValueAt(const Series& s, int64_t time, std::string* error) {
    Reply r = c().Data(kValueAtTime, Cat({I64(kBaseId), I64(s.id), I64(time)}));
    if (!r.ok) {
      *error = r.error;
      return std::nullopt;
    }
    FieldReader f(r.payload);
    return ReadRow(f, s.blob);
  }

  // Compares every way of reading the series with what was written.
  void ReadBack(const Series& s);

  TestDir dir_{"tcp_roundtrip"};
  int port_ = FreePort();
  std::string password_ = "s3cret";
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<TcpClient> client_;
};

void TcpRoundTripTest::ReadBack(const Series& s) {
  SCOPED_TRACE("series " + std::to_string(s.id));
  ASSERT_FALSE(s.rows.empty());
  const std::vector<Row> all = s.Window(kMinTime, kMaxTime);
  const Row& first = all.front();
  const Row& last = all.back();

  // The whole range in both directions: rows in ascending time either way.
  for (uint8_t dir : {kToMax, kToMin}) {
    auto r = Direction(s, dir, 0, kMinTime, kMaxTime);
    ASSERT_TRUE(r) << int(dir);
    EXPECT_EQ(r->rows, all) << int(dir);
    EXPECT_FALSE(r->more) << int(dir);
  }
  // A limited window: forward a leading run of it, backward a trailing one, each at least the
  // limit long (whole blocks are taken) and flagged when the window goes on.
  const int64_t lo = all[all.size() / 4].time, hi = all[3 * all.size() / 4].time;
  const std::vector<Row> window = s.Window(lo, hi);
  for (uint8_t dir : {kToMax, kToMin}) {
    auto r = Direction(s, dir, 5, lo, hi);
    ASSERT_TRUE(r) << int(dir);
    ASSERT_GE(r->rows.size(), std::min<size_t>(5, window.size())) << int(dir);
    ASSERT_LE(r->rows.size(), window.size()) << int(dir);
    auto from =
        dir == kToMax ? window.begin() : window.end() - static_cast<std::ptrdiff_t>(r->rows.size());
    EXPECT_TRUE(std::equal(r->rows.begin(), r->rows.end(), from)) << int(dir);
    EXPECT_EQ(r->more, r->rows.size() < window.size()) << int(dir);
  }

  // By time: rows at their own times, and the latest row at or before a time between rows
  // (some 150 rows of a long series; the range reads above compare every row).
  std::string error;
  const size_t stride = std::max<size_t>(1, all.size() / 150);
  for (size_t i = 0; i < all.size(); i += stride) {
    const Row& row = all[i];
    auto at = ValueAt(s, row.time, &error);
    ASSERT_TRUE(at) << row.time << ": " << error;
    EXPECT_EQ(*at, row);
    if (!s.rows.count(row.time + 1)) {
      auto after = ValueAt(s, row.time + 1, &error);
      ASSERT_TRUE(after) << row.time + 1 << ": " << error;
      EXPECT_EQ(*after, row);
    }
  }
  EXPECT_FALSE(ValueAt(s, first.time - 1, &error));
  EXPECT_EQ(error, "no value available");

  // The newest row, and the boundary.
  Reply lv = c().Data(kLastValue, Cat({I64(kBaseId), I64(s.id)}));
  ASSERT_TRUE(lv.ok) << lv.error;
  FieldReader lf(lv.payload);
  EXPECT_EQ(ReadRow(lf, s.blob), last);
  Reply bound = c().Data(kGetBoundary, Cat({I64(kBaseId), I64(s.id)}));
  ASSERT_TRUE(bound.ok) << bound.error;
  FieldReader bf(bound.payload);
  EXPECT_EQ(bf.I64(), first.time);
  EXPECT_EQ(bf.I64(), last.time);

  // From record pointers: forward from the first row through every continuation, backward from
  // a middle row to the first, and a window read from the first row's pointer.
  const std::string cp = PointerAt(s, first.time);
  EXPECT_EQ(WalkFrom(s, cp, kToMax, 7), all);
  const Row& mid = all[all.size() / 2];
  EXPECT_EQ(WalkFrom(s, PointerAt(s, mid.time), kToMin, 7), s.Window(kMinTime, mid.time));
  auto fromCp = ParseRange(c().Data(kRangeFromCP, Cat({I64(kBaseId),
                                                       Text(cp),
                                                       {kToMax},
                                                       I64(10000),
                                                       I64(kMinTime),
                                                       I64(kMaxTime),
                                                       I16(0)})),
                           s.blob);
  ASSERT_TRUE(fromCp);
  EXPECT_EQ(fromCp->rows, all);
}

// Block boundaries of a series: 200 rows per block.
std::vector<int64_t> Times(int64_t start, int64_t step, int count) {
  std::vector<int64_t> t;
  for (int i = 0; i < count; ++i) t.push_back(start + step * i);
  return t;
}

TEST_F(TcpRoundTripTest, EveryValueClassInAndOutOfOrder) {
  ASSERT_NO_FATAL_FAILURE(MakePlant());
  Series real{1, kLREAL, false, {}}, text{2, kSTRING, true, {}}, bytes{3, kBANY, true, {}};
  for (const Series* s : {&real, &text, &bytes}) ASSERT_NO_FATAL_FAILURE(CreateSeries(*s));

  // 8-byte values: three blocks in order, then rows before, between (around block boundaries)
  // and over stored ones.
  ASSERT_NO_FATAL_FAILURE(AddRows(real, Times(1000, 10, 450)));
  for (int64_t t : {int64_t{5}, int64_t{1035}, int64_t{2505}, int64_t{2985}, int64_t{2995},
                    int64_t{3005}, int64_t{4995}}) {
    ASSERT_NO_FATAL_FAILURE(AddRow(real, t));
  }
  ASSERT_NO_FATAL_FAILURE(AddRow(real, 2000, 1));
  ASSERT_NO_FATAL_FAILURE(AddRow(real, 5500));

  // Texts up to several blocks long, one row at a time.
  for (int64_t t : Times(100, 10, 40)) ASSERT_NO_FATAL_FAILURE(AddRow(text, t));
  for (int64_t t : {int64_t{105}, int64_t{255}, int64_t{50}}) {
    ASSERT_NO_FATAL_FAILURE(AddRow(text, t));
  }
  ASSERT_NO_FATAL_FAILURE(AddRow(text, 200, 1));

  // Byte strings in a batch, then out of order.
  ASSERT_NO_FATAL_FAILURE(AddRows(bytes, Times(100, 10, 40)));
  for (int64_t t : {int64_t{95}, int64_t{333}}) ASSERT_NO_FATAL_FAILURE(AddRow(bytes, t));
  ASSERT_NO_FATAL_FAILURE(AddRow(bytes, 150, 2));

  for (const Series* s : {&real, &text, &bytes}) ReadBack(*s);
}

// A batch of more records than the server cuts at once is stored whole; one whose last record is
// cut short stores every record before it and answers "broken packet".
TEST_F(TcpRoundTripTest, LongBatchesAndOneThatBreaksLate) {
  ASSERT_NO_FATAL_FAILURE(MakePlant());
  Series real{1, kLREAL, false, {}};
  ASSERT_NO_FATAL_FAILURE(CreateSeries(real));
  auto batch = [&](int64_t from, int64_t n) {
    Bytes payload = I64(kBaseId);
    for (int64_t t = from; t < from + n; ++t) {
      Row row{t, ValueOf(real, t), Quality(t)};
      const Bytes rec = Cat({I64(real.id), RowFields(real, row)});
      payload.insert(payload.end(), rec.begin(), rec.end());
      real.rows[t] = std::move(row);
    }
    return payload;
  };
  Reply r = c().Ack(kAddRows, batch(0, 9000));
  ASSERT_TRUE(r.ok) << r.error;
  Bytes broken = batch(9000, 5000);
  const Bytes tail = I64(real.id);  // a record cut after its series id
  broken.insert(broken.end(), tail.begin(), tail.end());
  r = c().Ack(kAddRows, broken);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("broken packet"), std::string::npos) << r.error;
  Reply bound = c().Data(kGetBoundary, Cat({I64(kBaseId), I64(real.id)}));
  ASSERT_TRUE(bound.ok) << bound.error;
  FieldReader bf(bound.payload);
  EXPECT_EQ(bf.I64(), 0);
  EXPECT_EQ(bf.I64(), 13999);
  EXPECT_EQ(bf.I64(), 14000);
  EXPECT_EQ(WalkFrom(real, PointerAt(real, 0), kToMax, 5000), real.Window(kMinTime, kMaxTime));
}

// A client that sends its requests without waiting for each reply: every request is read as it
// comes and answered once, in order, each write seen by the reads after it.
TEST_F(TcpRoundTripTest, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(MakePlant());
  std::vector<Series> tags;
  for (int64_t id = 1; id <= 20; ++id) tags.push_back(Series{id, kLREAL, false, {}});
  for (const Series& s : tags) ASSERT_NO_FATAL_FAILURE(CreateSeries(s));

  constexpr int kRounds = 10;
  Bytes wire;
  for (int round = 0; round < kRounds; ++round) {
    for (Series& s : tags) {
      const int64_t t = 1000 + round;
      Row row{t, ValueOf(s, t), Quality(t)};
      wire = Cat({wire, Request(kAddRow, Cat({I64(kBaseId), I64(s.id), RowFields(s, row)})),
                  Request(kLastValue, Cat({I64(kBaseId), I64(s.id)})),
                  Request(kGetBoundary, Cat({I64(kBaseId), I64(s.id)}))});
      s.rows[t] = std::move(row);
    }
  }
  c().Send(wire);

  for (int round = 0; round < kRounds; ++round) {
    for (const Series& s : tags) {
      SCOPED_TRACE("round " + std::to_string(round) + ", series " + std::to_string(s.id));
      const int64_t t = 1000 + round;
      ASSERT_EQ(c().Recv(1), Bytes{0x00});
      Bytes last = c().RecvPacket();
      ASSERT_GE(last.size(), 5u);
      ASSERT_EQ(last[0], 0x00);
      Bytes payload(last.begin() + 5, last.end());
      FieldReader lf(payload);
      EXPECT_EQ(ReadRow(lf, false), s.rows.at(t));
      Bytes bound = c().RecvPacket();
      ASSERT_GE(bound.size(), 5u);
      ASSERT_EQ(bound[0], 0x00);
      payload.assign(bound.begin() + 5, bound.end());
      FieldReader bf(payload);
      EXPECT_EQ(bf.I64(), 1000);
      EXPECT_EQ(bf.I64(), t);
      EXPECT_EQ(bf.I64(), round + 1);
    }
  }
}

// Commands served on the blocking pool, pipelined: their replies may leave together, but each
// comes once, in order, the refusal among them in its place, and the last is not held back.
TEST_F(TcpRoundTripTest, PipelinedCreatesAreAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(MakePlant());
  constexpr int64_t kCount = 400, kTwice = 170;  // kTwice is asked for a second time
  Bytes wire;
  for (int64_t id = 1; id <= kCount; ++id) {
    wire = Cat({wire, Request(kSeriesCreate, CreateFields(Series{id, kLREAL, false, {}}))});
    if (id == kTwice) {
      wire = Cat({wire, Request(kSeriesCreate, CreateFields(Series{id, kLREAL, false, {}}))});
    }
  }
  c().Send(wire);
  for (int64_t id = 1; id <= kCount; ++id) {
    SCOPED_TRACE("series " + std::to_string(id));
    ASSERT_EQ(c().Recv(1), Bytes{0x00});
    if (id == kTwice) {
      Bytes refused = c().RecvPacket();
      ASSERT_GE(refused.size(), 5u);
      EXPECT_NE(refused[0], 0x00);
    }
  }
  // Alone on the wire: answered without anything behind it.
  Reply all = c().Data(kSeriesGetAll, Text("plant"));
  ASSERT_TRUE(all.ok) << all.error;
  FieldReader f(all.payload);
  EXPECT_EQ(f.I64(), kCount);
}

TEST_F(TcpRoundTripTest, DeleteRangeAcrossBlocks) {
  ASSERT_NO_FATAL_FAILURE(MakePlant());
  Series real{1, kLREAL, false, {}}, bytes{3, kBANY, true, {}};
  for (const Series* s : {&real, &bytes}) ASSERT_NO_FATAL_FAILURE(CreateSeries(*s));
  ASSERT_NO_FATAL_FAILURE(AddRows(real, Times(1000, 10, 1000)));
  ASSERT_NO_FATAL_FAILURE(AddRows(bytes, Times(100, 10, 60)));

  auto erase = [](Series& s, int64_t from, int64_t to) {
    return static_cast<int64_t>(
        std::erase_if(s.rows, [&](const auto& kv) { return kv.first >= from && kv.first <= to; }));
  };
  struct Cut {
    Series* s;
    int64_t from, to;
  };
  // From inside the second block to inside the fourth; a run of blob records.
  for (Cut cut : {Cut{&real, 2505, 7503}, Cut{&bytes, 200, 400}}) {
    SCOPED_TRACE("series " + std::to_string(cut.s->id));
    for (int round = 0; round < 2; ++round) {
      Reply r =
          c().Data(kDeleteRows, Cat({I64(kBaseId), I64(cut.s->id), I64(cut.from), I64(cut.to)}));
      ASSERT_TRUE(r.ok) << r.error;
      FieldReader f(r.payload);
      // The second round finds nothing left.
      EXPECT_EQ(f.I64(), erase(*cut.s, cut.from, cut.to)) << round;
    }
  }
  for (const Series* s : {&real, &bytes}) ReadBack(*s);
  // Around the hole: a time inside it reads the last row before it.
  std::string error;
  auto inside = ValueAt(real, 5000, &error);
  ASSERT_TRUE(inside) << error;
  EXPECT_EQ(inside->time, 2500);
  auto around = Direction(real, kToMax, 0, 2400, 7600);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->rows, real.Window(2400, 7600));
  EXPECT_EQ(around->rows.size(), 21u);  // 2400..2500 and 7510..7600
}

// The data file of "plant" once the base is closed.
std::uintmax_t DataFileSize(const std::filesystem::path& root) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename() == "plant.db") return e.file_size();
  }
  return 0;
}

TEST_F(TcpRoundTripTest, RemovedSeriesFreesItsBlocks) {
  ASSERT_NO_FATAL_FAILURE(MakePlant());
  Series first{4, kLINT, false, {}};
  ASSERT_NO_FATAL_FAILURE(CreateSeries(first));
  ASSERT_NO_FATAL_FAILURE(AddRows(first, Times(0, 1, 1000)));
  // Closing the only holding closes the base and writes everything.
  ASSERT_TRUE(c().Ack(kBaseClose, I64(kBaseId)).ok);
  const std::uintmax_t before = DataFileSize(dir_ / "db");
  ASSERT_GT(before, 0u);

  ASSERT_TRUE(c().Ack(kBaseOpen, Cat({I64(kBaseId), Text("plant")})).ok);
  Reply removed = c().Ack(kSeriesRemove, Cat({Text("plant"), I64(first.id)}));
  ASSERT_TRUE(removed.ok) << removed.error;
  Series second{5, kLINT, false, {}};
  ASSERT_NO_FATAL_FAILURE(CreateSeries(second));
  ASSERT_NO_FATAL_FAILURE(AddRows(second, Times(0, 1, 1000)));
  ASSERT_TRUE(c().Ack(kBaseClose, I64(kBaseId)).ok);
  EXPECT_LE(DataFileSize(dir_ / "db"), before);

  ASSERT_TRUE(c().Ack(kBaseOpen, Cat({I64(kBaseId), Text("plant")})).ok);
  ReadBack(second);
  EXPECT_EQ(c().Data(kLastValue, Cat({I64(kBaseId), I64(first.id)})).error,
            "invalid record pointer");
}

TEST_F(TcpRoundTripTest, ReadRefusals) {
  ASSERT_NO_FATAL_FAILURE(MakePlant());
  Series real{1, kLREAL, false, {}};
  ASSERT_NO_FATAL_FAILURE(CreateSeries(real));
  ASSERT_NO_FATAL_FAILURE(AddRows(real, Times(100, 10, 3)));
  const std::string kNoBaseId = "#10008 base id not found";
  const Bytes tail = Cat({{kToMax}, I64(0), I64(0), I64(1000), I16(0)});
  struct Case {
    uint8_t code;
    Bytes request;
    std::string error;
  };
  const Case cases[] = {
      {kGetCP, {}, kNoBaseId},
      {kGetCP, Cat({I64(99), I64(1), I64(100)}), kNoBaseId},
      {kGetCP, I64(kBaseId), "#16001 series id not found"},
      {kGetCP, Cat({I64(kBaseId), I64(1)}), "invalid time"},
      {kGetBoundary, I64(kBaseId), kNoBaseId},
      {kGetBoundary, Cat({I64(kBaseId), I64(77)}), "empty data"},
      {kGetFromCP, Cat({I64(99), Text("x")}), kNoBaseId},
      {kGetFromCP, I64(kBaseId), "invalid CP"},
      {kGetFromCP, Cat({I64(kBaseId), Text("zz"), {kToMax}, I64(10)}), "#14004 incorrect CP"},
      {kRangeFromCP, I64(kBaseId), "invalid CP"},
      {kRangeDirection, Cat({I64(99), I64(1), tail}), kNoBaseId},
      {kRangeDirection, I64(kBaseId), "#16001 series id not found"},
      {kRangeDirection, Cat({I64(kBaseId), I64(77), tail}), "invalid record pointer"},
      {kValueAtTime, Cat({I64(99), I64(1), I64(100)}), kNoBaseId},
      {kValueAtTime, I64(kBaseId), "#16001 series id not found"},
      {kValueAtTime, Cat({I64(kBaseId), I64(1)}), "invalid time"},
      {kLastValue, I64(kBaseId), kNoBaseId},
      {kLastValue, Cat({I64(kBaseId), I64(77)}), "invalid record pointer"},
  };
  for (const Case& k : cases) {
    Reply r = c().Data(k.code, k.request);
    EXPECT_FALSE(r.ok) << int(k.code);
    EXPECT_EQ(r.error, k.error) << int(k.code);
  }
  // The connection is still in step: a good read after the refusals.
  ReadBack(real);
}

}  // namespace
}  // namespace korvald::testing
