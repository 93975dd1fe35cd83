/*
 * Tests RecordPointerT's text form. String and Decode must round-trip id, offset and row, and
 * Decode keeps the parsed text in cp. The leading check must equal util's CRC-16/X-25 over the
 * same bytes. Malformed, altered or wrongly cased texts must be refused with DataIncorrectCP.
 * CrcX25 is also used here to build texts whose check is right but whose body is wrong.
 */
#include "Velkorn/record_pointer.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "Velkorn/Util/crc.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

TEST(RecordPointerTest, TextsRoundTrip) {
  struct Case {
    int64_t id, offset, row;
    const char* text;
  };
  // The expected texts are fixed, so any change to the encoding breaks this case.
  for (const Case& c : {Case{5, 4050, 3, "cf0101503fd23"}, Case{0, 0, 0, "5ab10100100"},
                        Case{-1, 4050, 0, "c57402-103fd20"}}) {
    RecordPointerT p{c.id, c.offset, c.row, ""};
    EXPECT_EQ(p.String(), c.text);
    RecordPointerT back;
    ASSERT_TRUE(back.Decode(c.text)) << c.text;
    EXPECT_EQ(back.Id, c.id);
    EXPECT_EQ(back.Offset, c.offset);
    EXPECT_EQ(back.Row, c.row);
    EXPECT_EQ(back.cp, c.text);
  }
  // The extreme int64 values must survive the round trip.
  RecordPointerT big{INT64_MIN, INT64_MAX, INT64_MAX, ""};
  RecordPointerT back;
  ASSERT_TRUE(back.Decode(big.String()));
  EXPECT_EQ(back.Id, INT64_MIN);
  EXPECT_EQ(back.Offset, INT64_MAX);
}

// The pointer texts' check is the catalogue's CRC-16/X-25, byte for byte.
TEST(RecordPointerTest, CheckIsTheX25Crc) {
  for (std::string_view text :
       {"", "123456789", "0101503fd23", "10-8000000000000000107fff", "\xff\x80 any bytes"}) {
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(CrcX25(text), util::CalculateCRC(util::X25, bytes)) << text;
  }
  // 0x906E is the published check value of CRC-16/X-25 for "123456789".
  EXPECT_EQ(CrcX25("123456789"), 0x906E);
}

TEST(RecordPointerTest, MalformedTextsAreRefused) {
  // Puts four lowercase hex digits of the body's CRC in front, so the bad bodies below pass the
  // check and reach the parser.
  auto with_crc = [](std::string body) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04x", CrcX25(body));
    return crc + body;
  };
  const std::string good = "cf0101503fd23";
  std::string upper = good;
  // Only the check digits are made uppercase: the same check in capitals is refused.
  upper[0] = 'C';
  upper[1] = 'F';
  for (const std::string& t :
       {std::string(), std::string("abc"), upper, with_crc("095"), with_crc("0150"),
        with_crc("01503fd2"), with_crc("0150zzz"), with_crc("01501fd2g"), with_crc("-10501fd20")}) {
    RecordPointerT p;
    auto st = p.Decode(t);
    ASSERT_FALSE(st) << t;
    EXPECT_TRUE(st.error().Is(cust_error::DataIncorrectCP)) << t;
  }
  // Any one changed character fails, a changed letter case in the body too.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string t = good;
    // Each position is changed to '1', or to '0' when it already holds '0', so every character
    // really differs.
    t[i] = t[i] == '0' ? '1' : '0';
    RecordPointerT p;
    EXPECT_FALSE(p.Decode(t)) << t;
  }
  RecordPointerT p;
  // The check covers the body's bytes as written, so uppercase body letters under the lowercase
  // body's check fail.
  EXPECT_FALSE(p.Decode("cf0101503FD23"));
  // Either letter case parses when the checksum covers it.
  ASSERT_TRUE(p.Decode(with_crc("01503FD23")));
  EXPECT_EQ(p.Offset, 4050);
}

}  // namespace
}  // namespace korvald::velkorn
