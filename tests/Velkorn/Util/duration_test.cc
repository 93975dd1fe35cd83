#include "Velkorn/Util/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace korvald::util {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ParseDurationTest, Values) {
  // Worked limit: 106751d is 2562024h, plus 23h gives 2562047h, and with 47m16.854775807s that is
  // exactly 2^63-1 ns, the int64 maximum.
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"1d", 24h},
      {"1.5h", 90min},
      {"-2m", -2min},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h30m", 90min},
      {"1d12h", 36h},
      {"30d", 720h},
      {"2d", 48h},
      {"1ns", 1ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},  // micro sign
      {"3\xCE\xBCs", 3us},  // Greek mu
      {"1.5ms", 1500us},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000001s", 1s},  // fraction digits past what fits are skipped
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"106751d23h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDurationTest, Errors) {
  // Every overflow is reported as an invalid duration, not as a range error: 2^63 ns, 106752d and
  // 5000000h (1.8e19 ns) all exceed int64. A number with no unit, even after a valid pair as in
  // "1h5", is a missing unit error.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"h", R"(time: invalid duration "h")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"106752d", R"(time: invalid duration "106752d")"},
      {"5000000h5000000h", R"(time: invalid duration "5000000h5000000h")"},
      // Quoting: '"' and '\' escaped, bytes outside printable ASCII as \x escapes.
      {"1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
  }
}

TEST(DurationTextTest, StandardAndShortForms) {
  // Below a second the output uses ns, µs or ms with a fraction. ShortDur trims only trailing zero
  // parts, so "1h0m5s" keeps its 0m. The int64 minimum prints with 808 ns, one more than the
  // maximum's magnitude.
  struct Case {
    nanoseconds d;
    const char* standard;
    const char* short_form;
  } cases[] = {
      {0ns, "0s", "0s"},
      {100ns, "100ns", "100ns"},
      {250us, "250\xC2\xB5s", "250\xC2\xB5s"},
      {1500us, "1.5ms", "1.5ms"},
      {1500ms, "1.5s", "1.5s"},
      {2min, "2m0s", "2m"},
      {1h, "1h0m0s", "1h"},
      {90min, "1h30m0s", "1h30m"},
      {1h + 5min, "1h5m0s", "1h5m"},
      {1h + 5s, "1h0m5s", "1h0m5s"},
      {72h + 3min + 500ms, "72h3m0.5s", "72h3m0.5s"},
      {-90min, "-1h30m0s", "-1h30m"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s",
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.d), c.standard);
    EXPECT_EQ(ShortDur(c.d), c.short_form);
  }
}

TEST(DurationTextTest, StandardTextParsesBack) {
  // The round trip covers 1ns, just under a second, a value of many hours, a negative value and
  // the int64 maximum.
  for (nanoseconds d : {nanoseconds(1), nanoseconds(999999999), nanoseconds(123456789012345),
                        nanoseconds(-7), nanoseconds(std::numeric_limits<int64_t>::max())}) {
    auto back = ParseDuration(DurationString(d));
    ASSERT_TRUE(back.has_value()) << DurationString(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace korvald::util
