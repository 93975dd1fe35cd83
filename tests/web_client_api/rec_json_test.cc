/*
 * Checks the JSON forms the web API writes. ValueJson picks a form by the kind of a velkorn value,
 * ToJson writes web records and ranges with fields in declared order, and RangeBody turns an
 * engine range into reply text, or into an empty string once any record holds NaN. Each check
 * compares the compact dump, so key order and number spelling are tested too.
 */
#include "web_client_api/web_api_types/rec_json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvald::web_client_api {
namespace {

TEST(RecJsonTest, ValueFormsByKind) {
  struct Case {
    velkorn::ValueT value;
    std::string text;
  };
  const Case cases[] = {
      {std::monostate{}, "null"},
      {true, "true"},
      {int64_t{-5}, "-5"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {2.5f, "2.5"},
      {std::string("on"), "\"on\""},
      {velkorn::Raw8{0, 0, 0, 0, 0, 0, 0, 42}, "[0,0,0,0,0,0,0,42]"},
      {velkorn::Bytes{}, "\"\""},
      {velkorn::Bytes{'a'}, "\"YQ==\""},
      {velkorn::Bytes{'a', 'b'}, "\"YWI=\""},
      {velkorn::Bytes{'a', 'b', 'c', 0xff}, "\"YWJj/w==\""},
  };
  // Bytes become quoted base64 text padded to whole groups of four characters: one byte ends in
  // two "=", two bytes in one, and four bytes take eight characters.
  for (const Case& c : cases) EXPECT_EQ(ValueJson(c.value).dump(), c.text) << c.text;
}

TEST(RecJsonTest, RowAndRangeWebForms) {
  RecWebT row{5, -3, 1.5, QualityNumber({0xff, 0xff, 0xff, 0xff})};
  // Records keep their field order.
  EXPECT_EQ(ToJson(row).dump(), R"({"Time":5,"NsOfTime":-3,"Value":1.5,"Q":4294967295})");
  RecWitchWebCP range{{row}, "s", "e", true};
  EXPECT_EQ(ToJson(range).dump(),
            R"({"Recs":[{"Time":5,"NsOfTime":-3,"Value":1.5,"Q":4294967295}],"StartCP":"s",)"
            R"("EndCP":"e","HasContinuation":true})");
  EXPECT_EQ(ToJson(RecWitchWebCP{}).dump(),
            R"({"Recs":[],"StartCP":"","EndCP":"","HasContinuation":false})");
  // A NaN stays a number, for the reply encoder to refuse.
  EXPECT_TRUE(std::isnan(ValueJson(std::nan("")).get<double>()));
}

TEST(RecJsonTest, RangeBodyIsTheEngineDocumentOrEmpty) {
  velkorn::RecWitchCP r;
  // The last of the four quality bytes is the lowest, so 0xc0 gives Q 192; an engine record writes
  // no NsOfTime.
  r.Recs = std::vector<velkorn::RecT>{{1, 2.5, {0, 0, 0, 0xc0}}};
  r.StartCP = "a";
  r.EndCP = "b";
  EXPECT_EQ(RangeBody(r), R"({"Recs":[{"Time":1,"Value":2.5,"Q":192}],"StartCP":"a","EndCP":"b",)"
                          R"("HasContinuation":false})");
  r.Recs->push_back({2, std::nan(""), {}});
  EXPECT_EQ(RangeBody(r), "");
}

}  // namespace
}  // namespace korvald::web_client_api
