/*
 * Tests that rows and range results serialize to exact JSON texts, that floats are written as
 * Go-style texts, and that the row-list pool hands back empty lists. Row builds every case row,
 * and each expected text is compared whole, so any change in field order, spacing or escaping
 * fails a case.
 */
#include "Velkorn/rec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvald::velkorn {
namespace {

// The default quality bytes end in 0xc0, which the JSON shows as Q 192; all four bytes at 0xff
// give 4294967295, so Q prints as one unsigned 32-bit number.
RecT Row(int64_t t, ValueT v, std::array<uint8_t, 4> q = {0, 0, 0, 0xc0}) {
  RecT r;
  r.Time = t;
  r.Value = std::move(v);
  r.Q = q;
  return r;
}

TEST(RecTest, RowJsonForms) {
  struct Case {
    RecT rec;
    const char* json;
  };
  const Case cases[] = {
      {Row(1, std::string("on")), R"({"Time":1,"Value":"on","Q":192})"},
      {Row(1, std::string("a<b&")), R"({"Time":1,"Value":"a\u003cb\u0026","Q":192})"},
      {Row(5, Bytes{1, 2}), R"({"Time":5,"Value":[1,2],"Q": 192})"},
      {Row(5, Bytes{}), R"({"Time":5,"Value":[],"Q": 192})"},
      {Row(5, Raw8{0, 0, 0, 0, 0, 0, 0, 42}), R"({"Time":5,"Value":[0,0,0,0,0,0,0,42],"Q": 192})"},
      {Row(-2, int64_t{-7}, {0xff, 0xff, 0xff, 0xff}), R"({"Time":-2,"Value":-7,"Q": 4294967295})"},
      {Row(0, true), R"({"Time":0,"Value":true,"Q": 192})"},
      {Row(0, 2.5), R"({"Time":0,"Value":2.5,"Q": 192})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*c.rec.ToJSON(), c.json);
}

TEST(RecTest, FloatTexts) {
  struct Case {
    double v;
    bool is32;
    const char* text;
  };
  // 1e6 and 1e-5 take exponent form while 123456 and 0.0001 stay plain; with is32 set, 0.1f prints
  // as "0.1".
  const Case cases[] = {
      {1e6, false, "1e+06"},
      {1234567, false, "1.234567e+06"},
      {1e-5, false, "1e-05"},
      {123456, false, "123456"},
      {0.0001, false, "0.0001"},
      {2.5, false, "2.5"},
      {0.1f, true, "0.1"},
      {0, false, "0"},
      {-1.5e300, false, "-1.5e+300"},
      {std::nan(""), false, "NaN"},
      {INFINITY, false, "+Inf"},
      {-INFINITY, true, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.is32), c.text) << c.v;
}

TEST(RecTest, RangeResultJson) {
  RecWitchCP r;
  EXPECT_EQ(*r.ToJSON(), R"({"Recs":null,"StartCP":"","EndCP":"","HasContinuation":false})");
  r.Recs = std::vector<RecT>{Row(1, 2.5), Row(2, std::string("x"))};
  r.StartCP = "a";
  r.EndCP = "b";
  r.HasContinuation = true;
  EXPECT_EQ(*r.ToJSON(),
            R"({"Recs":[{"Time":1,"Value":2.5,"Q":192},{"Time":2,"Value":"x","Q":192}],)"
            R"("StartCP":"a","EndCP":"b","HasContinuation":true})");
  r.Recs->push_back(Row(3, std::nan("")));
  // One NaN anywhere in Recs makes the whole result fail to serialize.
  EXPECT_FALSE(r.ToJSON());
}

// The list put back held a row, yet the next list asked for is empty.
TEST(RecTest, PoolHandsBackEmptyLists) {
  auto v = NewRecs(10);
  v.push_back(Row(1, true));
  PutRecs(std::move(v));
  auto w = NewRecs(10);
  EXPECT_TRUE(w.empty());
}

}  // namespace
}  // namespace korvald::velkorn
