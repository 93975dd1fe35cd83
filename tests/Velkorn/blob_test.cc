// Blob records (STRING, WSTRING and BANY series): appends, inserts and overwrites, checked by
// walking the chain through the block layer, against the series index, through the reads and
// after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "Velkorn/velkorn.h"
#include "base_fs/memory_fs.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

using namespace testing_engine;
using tamv_types::Value;

struct Stored {
  std::array<uint8_t, 4> q{};
  Bytes value;
  bool operator==(const Stored&) const = default;
};
// Records of a series: time -> quality and value bytes.
using Model = std::map<int64_t, Stored>;

// One record as the chain holds it.
struct Record {
  int64_t first = kNoBlock;
  int64_t time = 0;
  int64_t blocks = 0;
};

struct Chain {
  Model records;
  std::vector<Record> order;  // in chain order
  int64_t blocks = 0;         // every block of the chain, the empty last block included
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

std::array<uint8_t, 4> Q(uint8_t seed) { return {seed, static_cast<uint8_t>(seed + 1), 0, 0xff}; }

// Walks the chain from the index S through the block layer: links both ways, the blob header
// fields of every block, one empty block at the end that is the series' last block.
Chain WalkChain(Velkorn& db, int64_t id) {
  Chain c;
  auto idx = db.GetVar(id);
  if (!idx) {
    ADD_FAILURE() << "no index";
    return c;
  }
  BlocksT& bl = db.GetBlockList();
  const int64_t C = bl.GetBlockDataSize() * kRowSize;
  const BlockIndexData d = idx->Snapshot();
  int64_t at = d.S, prev = kNoBlock, left = 0, payload = 0;
  Record cur;
  Bytes bytes;
  bool tail = false;
  while (at != kNoBlock) {
    if (c.blocks > d.Count + 1) {
      ADD_FAILURE() << "chain longer than the index says";
      break;
    }
    auto ref = bl.GetBlockInfoByOffset(at, id, Access::kReader);
    if (!ref) {
      ADD_FAILURE() << ref.error().Message();
      break;
    }
    EXPECT_TRUE(bl.GetBlockData(*ref->block));
    std::optional<RowBlockT> copy;
    {
      std::lock_guard lk(ref->block->mx);
      copy.emplace(*ref->block);
    }
    ref->Release();
    const RowBlockT& b = *copy;
    ++c.blocks;
    EXPECT_EQ(b.PreviewBlock, prev) << "block " << at;
    EXPECT_EQ(b.Class, BlobClass);
    EXPECT_EQ(b.Id, id);
    EXPECT_EQ(b.Delete, 0);
    if (b.Offset == 0) {
      EXPECT_EQ(left, 0) << "record cut short before block " << at;
      EXPECT_EQ(b.NextBlock, kNoBlock) << "blocks after the empty block " << at;
      auto live = bl.LastBlocks().Load(id);
      EXPECT_TRUE(live && live->BlockOffset == at) << "the empty block is not the last block";
      tail = true;
    } else {
      if (left == 0) {
        if (!c.order.empty()) {
          EXPECT_GT(b.Min, c.order.back().time) << "records out of order";
        }
        cur = Record{at, b.Min, (b.Offset + 1 + C - 1) / C};
        left = cur.blocks;
        payload = b.Offset + 1;
        bytes.clear();
      }
      EXPECT_EQ(b.Min, cur.time) << "block " << at;
      EXPECT_EQ(b.Offset + 1, payload) << "block " << at;
      EXPECT_EQ(b.Max, std::min(C, payload - static_cast<int64_t>(bytes.size())));
      EXPECT_EQ(static_cast<int64_t>(b.Blob.size()), b.Max);
      bytes.insert(bytes.end(), b.Blob.begin(), b.Blob.end());
      if (--left == 0) {
        Stored s;
        std::copy_n(bytes.begin(), 4, s.q.begin());
        s.value.assign(bytes.begin() + 4, bytes.end());
        c.records[cur.time] = s;
        c.order.push_back(cur);
      }
    }
    prev = at;
    at = b.NextBlock;
  }
  EXPECT_TRUE(tail) << "no empty last block";
  return c;
}

// The index of a blob series names records: S/E/Min/Max, and runs that start and end at first
// blocks of records and count every block of their records (the last run the empty block too).
void CheckIndex(Velkorn& db, int64_t id, const Chain& c) {
  const BlockIndexData d = db.GetVar(id)->Snapshot();
  EXPECT_EQ(d.Count, c.blocks) << "Count is not the blocks in the chain";
  EXPECT_EQ(d.RowCount, static_cast<int64_t>(c.order.size()));
  if (c.order.empty()) return;
  EXPECT_EQ(d.S, c.order.front().first);
  EXPECT_EQ(d.E, c.order.back().first);
  EXPECT_EQ(d.Min, c.order.front().time);
  EXPECT_EQ(d.Max, c.order.back().time);
  size_t r = 0;
  for (size_t k = 0; k < d.subIndex.size(); ++k) {
    const BlockSubIndexT& s = d.subIndex[k];
    SCOPED_TRACE("run " + std::to_string(k));
    ASSERT_LT(r, c.order.size()) << "run beyond the records";
    EXPECT_EQ(s.S, c.order[r].first);
    EXPECT_EQ(s.Min, c.order[r].time);
    int64_t blocks = 0;
    size_t j = r;
    for (; j < c.order.size(); ++j) {
      blocks += c.order[j].blocks;
      if (c.order[j].first == s.E) break;
    }
    ASSERT_LT(j, c.order.size()) << "run E is no record's first block";
    EXPECT_EQ(s.Max, c.order[j].time);
    if (k + 1 == d.subIndex.size()) ++blocks;  // the empty last block
    EXPECT_EQ(s.Count, blocks);
    r = j + 1;
  }
  EXPECT_EQ(r, c.order.size()) << "records outside every run";
}

// What the reads give back, as a model (values without a converter are the stored bytes).
Model FromRecs(const RecWitchCP& r) {
  Model m;
  if (!r.Recs) return m;
  for (const RecT& rec : *r.Recs) {
    const Bytes* b = std::get_if<Bytes>(&rec.Value);
    EXPECT_NE(b, nullptr);
    m[rec.Time] = Stored{rec.Q, b ? *b : Bytes{}};
  }
  return m;
}

void CheckReads(Velkorn& db, int64_t id, const Model& want) {
  BlocksT& bl = db.GetBlockList();
  const Converter none;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto fwd =
      GetRangeDirection(bl, Resolved(bl, id), kMin, kMax, 10000, toMax, none, 0, ReadCancel{});
  ASSERT_TRUE(fwd) << fwd.error().Message();
  EXPECT_EQ(FromRecs(*fwd), want) << "forward read";
  auto back =
      GetRangeDirection(bl, Resolved(bl, id), kMin, kMax, 10000, toMin, none, 0, ReadCancel{});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(FromRecs(*back), want) << "backward read";
  auto whole = GetRangeWithCP(bl, Resolved(bl, id), kMin, kMax, none, false, ReadCancel{});
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(FromRecs(*whole), want) << "whole-window read";
  if (want.empty()) return;
  auto newest = GetLastValue(bl, Resolved(bl, id), none);
  ASSERT_TRUE(newest) << newest.error().Message();
  EXPECT_EQ(newest->Time, want.rbegin()->first);
  EXPECT_EQ(std::get<Bytes>(newest->Value), want.rbegin()->second.value);
  // From the pointer of a record in the middle, forward.
  auto mid = std::next(want.begin(), static_cast<std::ptrdiff_t>(want.size() / 2));
  auto cp = GetCP(bl, Resolved(bl, id), mid->first);
  ASSERT_TRUE(cp) << cp.error().Message();
  auto from = GetFromCP(bl, *cp, 10000, toMax, none, ReadCancel{});
  ASSERT_TRUE(from) << from.error().Message();
  EXPECT_EQ(FromRecs(*from), Model(mid, want.end())) << "read from a record pointer";
}

class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::Cfg.Get();
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
  }
  void TearDown() override { config::Cfg.Reset(saved_); }
  // Two rows per block: a block body of 40 bytes keeps records of many blocks small.
  static constexpr int64_t kRows = 2;
  static constexpr int64_t C = kRows * kRowSize;

  std::shared_ptr<Velkorn> OpenOk(BaseT& b) {
    auto st = Open(b);
    EXPECT_TRUE(st) << st.error().Message();
    return b.Db();
  }
  std::shared_ptr<Velkorn> Reopen(BaseT& b, std::shared_ptr<Velkorn>& db) {
    EXPECT_TRUE(db->Close());
    db.reset();
    b.ClearDb();
    return OpenOk(b);
  }
  static cust_error::Status PutBlob(Velkorn& db, int64_t id, int64_t time, const Value& v,
                                    std::array<uint8_t, 4> q) {
    auto r = db.Add(id, time, v, q);
    if (!r) return cust_error::Fail(r.error());
    return {};
  }
  // Stores bytes as the value kind of the series type (a text for STRING and WSTRING).
  static cust_error::Status Put(Velkorn& db, int64_t id, int64_t type, int64_t time,
                                const Bytes& bytes, std::array<uint8_t, 4> q, Model& model) {
    Value v = type == BANY ? Value(bytes) : Value(std::string(bytes.begin(), bytes.end()));
    auto st = PutBlob(db, id, time, v, q);
    if (st) model[time] = Stored{q, bytes};
    return st;
  }
  static void Verify(Velkorn& db, int64_t id, const Model& model) {
    Chain c = WalkChain(db, id);
    EXPECT_EQ(c.records, model);
    CheckIndex(db, id, c);
    CheckReads(db, id, model);
  }

  korvald::testing::TestDir dir{"blob"};
  config::CfgValuesT saved_;
};

// Records of every length that matters against the block body: empty, one byte, a payload one
// short of a block, exactly a block, one over, several blocks; for each blob type; appended in
// order, read back whole, and again after a reopen, where the next append goes on after them.
TEST_F(BlobTest, RecordsOfEveryLengthRoundTrip) {
  const std::vector<size_t> lengths = {0, 1, C - 5, C - 4, C - 3, 3 * C + 7};
  for (int64_t type : {STRING, WSTRING, BANY}) {
    SCOPED_TRACE(type);
    auto b = NewBase(dir.str(), "fs", kRows);
    auto db = OpenOk(*b);
    ASSERT_TRUE(db);
    AddSeries(*db, 1, type);
    Model model;
    int64_t t = 100;
    for (size_t n : lengths) {
      ASSERT_TRUE(Put(*db, 1, type, t, Pattern(n, static_cast<uint8_t>(n)), Q(1), model));
      t += 10;
    }
    Verify(*db, 1, model);
    // Blocks: 1 + 1 + 1 + 1 + 2 + 4 record blocks, and the empty last block.
    EXPECT_EQ(db->GetVar(1)->Snapshot().Count, 11);
    db = Reopen(*b, db);
    ASSERT_TRUE(db);
    Verify(*db, 1, model);
    ASSERT_TRUE(Put(*db, 1, type, t, Pattern(2 * C, 9), Q(2), model));
    Verify(*db, 1, model);
    ASSERT_TRUE(db->Close());
  }
}

// Where records go, with 200 rows per block (blocks of 4050 bytes, chunks of C = 4000): an
// appended record starts in its series' empty last block, the one made with the series, and
// goes on in blocks taken after it, the new empty last block last. A record written over goes to
// new blocks, and its old blocks are freed in chain order, so that the next records take them in
// that order. Record pointers name these positions. (Appends once went to new blocks in front
// of the empty block, which stayed unused, so every pointer named the block after.)
TEST_F(BlobTest, RecordsArePlacedWhereTheChainExpectsThem) {
  auto b = NewBase(dir.str(), "mem_fs", 200);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  BlocksT& bl = db->GetBlockList();
  const int64_t B = bl.GetBlockSize();
  ASSERT_EQ(B, 4050);
  const int64_t types[] = {STRING, BANY, WSTRING};
  for (int64_t id = 1; id <= 3; ++id) {
    // As the series commands make a series: its catalogue record and its first block.
    SeriesT s;
    s.Id = id;
    s.Type = types[id - 1];
    s.Name = "s" + std::to_string(id);
    ASSERT_TRUE(db->AddSeries(s));
    auto first = bl.LastBlocks().Load(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->BlockOffset, id * B) << "first block of series " << id;
  }
  auto at = [&](int64_t id, int64_t time) {
    auto cp = GetCP(bl, Resolved(bl, id), time);
    EXPECT_TRUE(cp) << cp.error().Message();
    return cp ? cp->Offset : kNoBlock;
  };
  auto lastAt = [&](int64_t id) { return bl.LastBlocks().Load(id)->BlockOffset; };
  Model m1, m2, m3;
  struct Step {
    int64_t id, time;
    size_t bytes;
    int64_t first, last;  // the record's first block, the series' empty last block after it
  } steps[] = {
      {1, 10, 3, 1 * B, 4 * B},       // one block
      {2, 10, 3996, 2 * B, 5 * B},    // P = 4000: exactly one block
      {3, 10, 3997, 3 * B, 7 * B},    // P = 4001: two blocks, the second at 6B
      {1, 20, 10000, 4 * B, 10 * B},  // three blocks: 4B, 8B, 9B
  };
  Model* models[] = {nullptr, &m1, &m2, &m3};
  for (const Step& st : steps) {
    SCOPED_TRACE("series " + std::to_string(st.id) + " at " + std::to_string(st.time));
    ASSERT_TRUE(
        Put(*db, st.id, types[st.id - 1], st.time, Pattern(st.bytes, 3), Q(1), *models[st.id]));
    EXPECT_EQ(at(st.id, st.time), st.first);
    EXPECT_EQ(lastAt(st.id), st.last);
  }
  EXPECT_EQ(bl.DataFile()->Stat().value(), 11 * B);  // no block left unused

  // Written over with one block: the new record at the end of the file, its three old blocks
  // freed in chain order and taken in that order by the next records.
  ASSERT_TRUE(Put(*db, 1, STRING, 20, Pattern(5, 4), Q(2), m1));
  EXPECT_EQ(at(1, 20), 11 * B);
  EXPECT_EQ(lastAt(1), 10 * B);
  ASSERT_TRUE(Put(*db, 2, BANY, 20, Pattern(5000, 5), Q(3), m2));
  EXPECT_EQ(at(2, 20), 5 * B);  // the empty last block, then 4B for the second chunk
  EXPECT_EQ(lastAt(2), 8 * B);
  ASSERT_TRUE(Put(*db, 3, WSTRING, 20, Pattern(1, 6), Q(4), m3));
  EXPECT_EQ(at(3, 20), 7 * B);
  EXPECT_EQ(lastAt(3), 9 * B);
  Verify(*db, 1, m1);
  Verify(*db, 2, m2);
  Verify(*db, 3, m3);
  db = Reopen(*b, db);
  ASSERT_TRUE(db);
  Verify(*db, 1, m1);
  Verify(*db, 2, m2);
  Verify(*db, 3, m3);
  ASSERT_TRUE(db->Close());
}

// The on-disk form of a two-block record: payload 4 quality bytes + value, P = C + 1.
TEST_F(BlobTest, TwoBlockRecordOnDisk) {
  auto b = NewBase(dir.str(), "mem_fs", kRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 7, BANY);
  const Bytes value = Pattern(C - 3, 5);
  ASSERT_TRUE(PutBlob(*db, 7, 1234, Value(value), Q(9)));
  BlocksT& bl = db->GetBlockList();
  const int64_t first = db->GetVar(7)->Snapshot().S;
  std::vector<uint8_t> raw(static_cast<size_t>(bl.GetBlockSize()));
  ASSERT_TRUE(bl.DataFile()->ReadAt(raw, first));
  const BlockHeader h0 = BlockHeader::DecodeFrom(raw.data());
  EXPECT_EQ(h0.PreviewBlock, kNoBlock);
  EXPECT_EQ(h0.Min, 1234);
  EXPECT_EQ(h0.Max, C);
  EXPECT_EQ(h0.Offset, C);  // P - 1
  EXPECT_EQ(h0.Id, 7);
  EXPECT_EQ(h0.Delete, 0);
  EXPECT_EQ(h0.Class, BlobClass);
  EXPECT_EQ(raw[49], 1);  // the class byte
  EXPECT_TRUE(std::equal(raw.begin() + 50, raw.begin() + 54, Q(9).begin()));
  EXPECT_TRUE(std::equal(raw.begin() + 54, raw.begin() + 50 + C, value.begin()));
  std::vector<uint8_t> raw1(static_cast<size_t>(bl.GetBlockSize()));
  ASSERT_TRUE(bl.DataFile()->ReadAt(raw1, h0.NextBlock));
  const BlockHeader h1 = BlockHeader::DecodeFrom(raw1.data());
  EXPECT_EQ(h1.PreviewBlock, first);
  EXPECT_EQ(h1.Min, 1234);
  EXPECT_EQ(h1.Max, 1);
  EXPECT_EQ(h1.Offset, C);
  EXPECT_EQ(raw1[50], value.back());
  EXPECT_EQ(db->GetBlockList().LastBlocks().Load(7)->PreviewBlock, h0.NextBlock);
  ASSERT_TRUE(db->Close());
}

// Rows in every order: new first records, records between two, overwrites of old records and of
// the newest one that grow and shrink them, against a model; the chain, the index (its Count
// included), the reads, and all of it again after a reopen.
TEST_F(BlobTest, OutOfOrderRowsAndOverwritesKeepTheChain) {
  auto b = NewBase(dir.str(), "fs", kRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, STRING);
  Model model;
  std::mt19937 rng(11);
  auto len = [&] { return static_cast<size_t>(rng() % (4 * C)); };
  for (int64_t t = 1000; t < 1200; t += 20) {
    ASSERT_TRUE(Put(*db, 1, STRING, t, Pattern(len(), 1), Q(1), model));
  }
  for (int i = 0; i < 150; ++i) {
    int64_t t;
    if (i % 3 == 0 && !model.empty()) {  // an existing record
      auto it = std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()));
      t = it->first;
    } else {
      t = 900 + static_cast<int64_t>(rng() % 400);
    }
    auto st = Put(*db, 1, STRING, t, Pattern(len(), static_cast<uint8_t>(i)),
                  Q(static_cast<uint8_t>(i)), model);
    ASSERT_TRUE(st) << st.error().Message() << " at " << t;
    if (i % 25 == 0) Verify(*db, 1, model);
  }
  // The newest record, written again: once longer, once shorter.
  const int64_t newest = model.rbegin()->first;
  ASSERT_TRUE(Put(*db, 1, STRING, newest, Pattern(5 * C, 3), Q(3), model));
  Verify(*db, 1, model);
  ASSERT_TRUE(Put(*db, 1, STRING, newest, Pattern(2, 4), Q(4), model));
  Verify(*db, 1, model);
  // A thinned read hands back whole records as texts.
  auto thin =
      GetRangeDirection(db->GetBlockList(), Resolved(db->GetBlockList(), 1), 900, 1300, 10000,
                        toMax, db->Converter().GetConverter(STRING), 8, ReadCancel{});
  ASSERT_TRUE(thin) << thin.error().Message();
  ASSERT_TRUE(thin->Recs && !thin->Recs->empty());
  for (const RecT& r : *thin->Recs) {
    ASSERT_TRUE(model.count(r.Time)) << r.Time;
    const Bytes& want = model[r.Time].value;
    EXPECT_EQ(std::get<std::string>(r.Value), std::string(want.begin(), want.end())) << r.Time;
  }
  db = Reopen(*b, db);
  ASSERT_TRUE(db);
  Verify(*db, 1, model);
  ASSERT_TRUE(Put(*db, 1, STRING, 500, Pattern(C, 6), Q(6), model));
  ASSERT_TRUE(Put(*db, 1, STRING, newest + 1, Pattern(C, 7), Q(7), model));
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

// Deleting records lowers the block count by every block they held: once all are gone the
// series keeps its empty last block alone and takes records again.
TEST_F(BlobTest, DeletedRecordsKeepTheCountInStep) {
  auto b = NewBase(dir.str(), "mem_fs", kRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, BANY);
  Model model;
  ASSERT_TRUE(Put(*db, 1, BANY, 10, Pattern(3 * C - 4, 1), Q(1), model));
  ASSERT_TRUE(Put(*db, 1, BANY, 20, Pattern(1, 2), Q(2), model));
  ASSERT_TRUE(Put(*db, 1, BANY, 30, Pattern(4 * C - 4, 3), Q(3), model));
  auto one = db->DelRows(1, 15, 25);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, 1);
  model.erase(20);
  Verify(*db, 1, model);
  auto all = db->DelRows(1, 0, 100);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, 2);
  model.clear();
  EXPECT_EQ(db->GetVar(1)->Snapshot().Count, 1);
  Verify(*db, 1, model);
  ASSERT_TRUE(Put(*db, 1, BANY, 40, Pattern(2 * C, 4), Q(4), model));
  ASSERT_TRUE(Put(*db, 1, BANY, 35, Pattern(C, 5), Q(5), model));
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

// A record that shrinks gives its surplus blocks to the free-block list, and the next blocks of
// the base are taken from there before the file grows.
TEST_F(BlobTest, ShrunkRecordFreesItsBlocks) {
  auto b = NewBase(dir.str(), "mem_fs", kRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, BANY);
  Model model;
  ASSERT_TRUE(Put(*db, 1, BANY, 10, Pattern(4 * C - 4, 1), Q(1), model));  // 4 blocks
  ASSERT_TRUE(Put(*db, 1, BANY, 20, Pattern(1, 2), Q(2), model));
  ASSERT_TRUE(Put(*db, 1, BANY, 10, Pattern(3, 3), Q(3), model));  // 1 block: 3 freed
  Verify(*db, 1, model);
  auto size = db->GetBlockList().DataSize();
  ASSERT_TRUE(size);
  // Two chunks and the new empty block: all three from the free list.
  ASSERT_TRUE(Put(*db, 1, BANY, 30, Pattern(2 * C, 4), Q(4), model));
  EXPECT_EQ(*db->GetBlockList().DataSize(), *size);
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

// Values that are not texts or byte strings, and a value larger than the base can hold, are
// refused with their codes on both roads (append and insert), and nothing changes.
TEST_F(BlobTest, BadValuesChangeNothing) {
  auto b = NewBase(dir.str(), "mem_fs", kRows);
  b->DbSize = "64kb";
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, STRING);
  Model model;
  ASSERT_TRUE(Put(*db, 1, STRING, 10, Pattern(C, 1), Q(1), model));
  ASSERT_TRUE(Put(*db, 1, STRING, 30, Pattern(C, 2), Q(2), model));
  const BlockIndexData before = db->GetVar(1)->Snapshot();
  const int64_t size = *db->GetBlockList().DataSize();
  struct Case {
    Value v;
    const cust_error::PrjError* want;  // errors are known by identity
  };
  const std::vector<Case> cases = {
      {Value(int64_t{5}), &cust_error::IncorrectParamValueType},
      {Value(true), &cust_error::IncorrectParamValueType},
      {Value(), &cust_error::IncorrectParamValueType},
      {Value(std::array<uint8_t, 8>{}), &cust_error::IncorrectParamValueType},
      {Value(Bytes(64 * 1024)), &cust_error::IncorrectParamValue},
  };
  for (int64_t t : {40, 20, 10, 5}) {  // append, between, overwrite, new first
    for (const Case& c : cases) {
      auto st = PutBlob(*db, 1, t, c.v, Q(0));
      ASSERT_FALSE(st) << "time " << t;
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message() << " at " << t;
    }
  }
  EXPECT_EQ(db->GetVar(1)->Snapshot(), before);
  EXPECT_EQ(*db->GetBlockList().DataSize(), size);
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

// A record that cannot be completed because a write fails, at each of its writes in turn up to
// the one that links it into the chain (appended, between two records, as the new first
// record), leaves the chain and the index as they were; once writes work the row is stored. A
// record of N blocks takes N block writes and N - 1 links of its own before that link.
TEST_F(BlobTest, FailedWritesLeaveTheChainAsItWas) {
  auto b = NewBase(dir.str(), "mem_fs", kRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, BANY);
  Model model;
  ASSERT_TRUE(Put(*db, 1, BANY, 10, Pattern(2 * C, 1), Q(1), model));
  ASSERT_TRUE(Put(*db, 1, BANY, 30, Pattern(1, 2), Q(2), model));
  auto* mem = dynamic_cast<base_fs::MemoryFS*>(db->GetBlockList().DataFile().get());
  ASSERT_NE(mem, nullptr);
  constexpr int64_t N = 4;
  for (int64_t t : {40, 20, 5}) {
    SCOPED_TRACE(t);
    const Bytes value = Pattern(N * C - 4, static_cast<uint8_t>(t));
    for (int64_t n = 0; n < 2 * N; ++n) {
      SCOPED_TRACE("failing from write " + std::to_string(n));
      mem->TEST_FailWritesFrom(n);
      auto st = PutBlob(*db, 1, t, Value(value), Q(3));
      mem->TEST_Heal();
      ASSERT_FALSE(st);
      Verify(*db, 1, model);
    }
    ASSERT_TRUE(Put(*db, 1, BANY, t, value, Q(3), model));
    Verify(*db, 1, model);
  }
  ASSERT_TRUE(db->Close());
}

// A blob series without a record yet (its index names the empty block) reopens, and a time
// before every record, or equal to one, on a series of one record takes the insert road.
TEST_F(BlobTest, EmptySeriesReopensAndTakesItsFirstRecords) {
  auto b = NewBase(dir.str(), "fs", kRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, WSTRING);
  {
    std::lock_guard lk(db->GetBlockList().WriteLock());
    ASSERT_TRUE(db->GetBlockList().GetLastBlockById(1, true));
  }
  db = Reopen(*b, db);
  ASSERT_TRUE(db);
  Model model;
  ASSERT_TRUE(
      Put(*db, 1, WSTRING, std::numeric_limits<int64_t>::min(), Pattern(C, 1), Q(1), model));
  ASSERT_TRUE(
      Put(*db, 1, WSTRING, std::numeric_limits<int64_t>::min(), Pattern(3, 2), Q(2), model));
  EXPECT_EQ(model.size(), 1u);
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

// A record inserted between two records takes one cache entry at a time: a record of more blocks
// than the block cache has slots is written without waiting on itself.
TEST_F(BlobTest, InsertedRecordLongerThanTheCache) {
  auto b = NewBase(dir.str(), "mem_fs", kRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, BANY);
  const int64_t slots = db->GetBlockList().Cache().Size();
  Model model;
  ASSERT_TRUE(Put(*db, 1, BANY, 10, Pattern(1, 1), Q(1), model));
  ASSERT_TRUE(Put(*db, 1, BANY, 30, Pattern(1, 2), Q(2), model));
  ASSERT_TRUE(Put(*db, 1, BANY, 20, Pattern(static_cast<size_t>((slots + 3) * C), 3), Q(3), model));
  ASSERT_TRUE(Put(*db, 1, BANY, 5, Pattern(static_cast<size_t>((slots + 3) * C), 4), Q(4), model));
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

// Runs of the index stay on record boundaries: appends open a new run once the last holds 1000
// blocks, and an insert that fills a run splits it at a record's first block (records of two
// blocks and a run of 1002 put the middle block inside a record).
TEST_F(BlobTest, IndexRunsStartAtRecords) {
  auto b = NewBase(dir.str(), "mem_fs", kRows);
  b->DbSize = "16mb";
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, BANY);
  Model model;
  const Bytes two = Pattern(2 * C - 4, 1);  // exactly two blocks
  for (int64_t i = 0; i < 600; ++i) ASSERT_TRUE(Put(*db, 1, BANY, i * 10, two, Q(1), model));
  {
    const BlockIndexData d = db->GetVar(1)->Snapshot();
    EXPECT_EQ(d.Count, 1201);
    ASSERT_EQ(d.subIndex.size(), 2u);
    EXPECT_EQ(d.subIndex[0].Count, 1000);
  }
  Verify(*db, 1, model);
  for (int64_t i = 0; i < 60; ++i) {
    ASSERT_TRUE(Put(*db, 1, BANY, i * 10 + 5, two, Q(2), model));
  }
  EXPECT_EQ(db->GetVar(1)->Snapshot().subIndex.size(), 3u) << "the first run did not split";
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

// A run filled by an insert whose middle block lies in the run's last record has no record
// after the cut to start a second run: it stays whole instead of splitting at the empty block.
TEST_F(BlobTest, RunEndingInOneLongRecordStaysWhole) {
  auto b = NewBase(dir.str(), "mem_fs", kRows);
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, BANY);
  Model model;
  ASSERT_TRUE(Put(*db, 1, BANY, 10, Pattern(1, 1), Q(1), model));
  ASSERT_TRUE(Put(*db, 1, BANY, 30, Pattern(998 * C - 4, 2), Q(2), model));  // 998 blocks
  ASSERT_TRUE(Put(*db, 1, BANY, 20, Pattern(1, 3), Q(3), model));            // the run counts 1001
  EXPECT_EQ(db->GetVar(1)->Snapshot().subIndex.size(), 1u);
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

// Recycling the oldest record when it makes up the first run alone (a new first record in front
// of a full run gets a run of its own) drops that run; the next run is left as it is.
TEST_F(BlobTest, RecyclingTheOnlyRecordOfARunDropsTheRun) {
  auto b = NewBase(dir.str(), "fs", kRows);
  b->DbSize = "16mb";
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, BANY);
  Model model;
  const Bytes two = Pattern(2 * C - 4, 1);
  for (int64_t i = 0; i < 500; ++i) ASSERT_TRUE(Put(*db, 1, BANY, i * 10, two, Q(1), model));
  ASSERT_TRUE(Put(*db, 1, BANY, -10, two, Q(2), model));
  ASSERT_EQ(db->GetVar(1)->Snapshot().subIndex.size(), 2u);
  const BlockSubIndexT second = db->GetVar(1)->Snapshot().subIndex[1];
  // Reopened with the file at its size limit: the next append recycles the record at -10.
  b->DbSize = std::to_string(*db->GetBlockList().DataSize()) + "b";
  db = Reopen(*b, db);
  ASSERT_TRUE(db);
  ASSERT_TRUE(Put(*db, 1, BANY, 5000, Pattern(1, 3), Q(3), model));
  model.erase(-10);
  // The full run that was second comes first; the appended record opens a run after it and
  // takes the empty block along.
  const BlockIndexData d = db->GetVar(1)->Snapshot();
  ASSERT_EQ(d.subIndex.size(), 2u);
  EXPECT_EQ(d.subIndex[0],
            (BlockSubIndexT{second.Count - 1, second.S, second.E, second.Min, second.Max}));
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

// At the size limit a record recycles the oldest record of its series, except when it is linked
// to that record: a new first record, or an overwrite of the first record, gets "not free space
// for insert date" and the chain stays whole; an overwrite of a later record may take the oldest
// ones. An overwrite needs room for the whole new record before the old one leaves the chain
// (its blocks are freed after it), so its three blocks take the two oldest records here.
TEST_F(BlobTest, SizeLimitNeverRecyclesTheRecordBeingLinked) {
  auto b = NewBase(dir.str(), "mem_fs", kRows);
  // Room for 23 data blocks.
  b->DbSize = std::to_string(24 * BlockSizeFor(kRows)) + "b";
  auto db = OpenOk(*b);
  ASSERT_TRUE(db);
  AddSeries(*db, 1, BANY);
  Model model;
  for (int64_t t = 10; t <= 110; t += 10) {
    ASSERT_TRUE(Put(*db, 1, BANY, t, Pattern(2 * C - 4, 1), Q(1), model));  // two blocks each
  }
  // 11 records of 2 blocks and the empty block fill the file to its limit; the next append
  // recycles the oldest record.
  ASSERT_TRUE(Put(*db, 1, BANY, 120, Pattern(2 * C - 4, 1), Q(1), model));
  model.erase(10);
  Verify(*db, 1, model);
  for (int64_t t : {5, 20}) {  // before the first record; the first record itself
    auto st = PutBlob(*db, 1, t, Value(Pattern(3 * C, 2)), Q(2));
    ASSERT_FALSE(st) << t;
    EXPECT_EQ(st.error().Message(), "not free space for insert date");
    Verify(*db, 1, model);
  }
  ASSERT_TRUE(Put(*db, 1, BANY, 60, Pattern(3 * C, 3), Q(3), model));
  model.erase(model.begin());
  model.erase(model.begin());
  Verify(*db, 1, model);
  ASSERT_TRUE(db->Close());
}

}  // namespace
}  // namespace korvald::velkorn
