/*
 * Table tests for ByteSize::UnmarshalText, which parses a number with an optional unit into a byte
 * count. Accepted texts set value. Refused texts return an error whose message quotes the input,
 * and they overwrite any earlier value, here 123: with 0 for syntax errors and with the uint64
 * maximum when the number overflows.
 */
#include "Velkorn/Util/data_size/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvald::data_size {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ByteSizeTest, Values) {
  // Units are binary multiples: "500 GB" is 500 × 2^30 = 536870912000. A trailing space is
  // accepted, and k, KB, kB, Kilobytes and mega are all accepted spellings.
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"500gb", 500 * GB},
      {"500 GB", 536870912000},
      {"500GB ", 500 * GB},
      {"1k", 1024},
      {"1KB", KB},
      {"1kB", KB},
      {"2Kilobytes", 2 * KB},
      {"3 mega", 3 * MB},
      {"0", 0},
      {"42", 42},
      {"42b", 42},
      {"42 byte", 42},
      {"1tb", TB},
      {"1petabyte", PB},
      {"15e", 15 * EB},
      {"18014398509481983k", 18014398509481983 * KB},  // 2^54 - 1, the largest before k
      {"18446744073709551615", kMax},
  };
  for (const auto& c : cases) {
    ByteSize b;
    auto st = b.UnmarshalText(c.text);
    ASSERT_TRUE(st.has_value()) << c.text << ": " << st.error().Message();
    EXPECT_EQ(b.value, c.want) << c.text;
  }
}

TEST(ByteSizeTest, Errors) {
  // A capital prefix with a lower-case b is refused as bits. A leading space or sign or an unknown
  // word is a syntax error. 16e is 16 × 2^60 = 2^64 and 2^54 k is also 2^64, so both are one past
  // the range.
  struct Case {
    const char* text;
    const char* reason;
    uint64_t value;
  } cases[] = {
      {"10Gb", "unit with capital unit prefix and lower case unit (b) - bits, not bytes ", 0},
      {"10 Kb ", "unit with capital unit prefix and lower case unit (b) - bits, not bytes ", 0},
      {"5x", "invalid syntax", 0},
      {"gb", "invalid syntax", 0},
      {"", "invalid syntax", 0},
      {" 5gb", "invalid syntax", 0},
      {"-5gb", "invalid syntax", 0},
      {"5 exabytes", "invalid syntax", 0},  // only "e" and "eb" name exbibytes
      {"16e", "value out of range", kMax},
      {"18014398509481984k", "value out of range", kMax},
      {"17179869184gb", "value out of range", kMax},
      {"18446744073709551616", "value out of range", kMax},
  };
  for (const auto& c : cases) {
    // Starting at 123 shows that the error path writes value itself, with 0 or the maximum.
    ByteSize b{123};
    auto st = b.UnmarshalText(c.text);
    ASSERT_FALSE(st.has_value()) << c.text;
    // The reason is compared byte for byte, including the trailing space of the bits message.
    EXPECT_EQ(st.error().Message(),
              std::string("size UnmarshalText: parsing \"") + c.text + "\": " + c.reason);
    EXPECT_EQ(b.value, c.value) << c.text;
  }
}

}  // namespace
}  // namespace korvald::data_size
