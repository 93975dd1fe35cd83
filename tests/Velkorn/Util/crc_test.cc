/*
 * Checks CalculateCRC against fixed check values for "123456789" under parameter sets of widths 8,
 * 16, 32 and 64, and checks X25 over empty input.
 */
#include "Velkorn/Util/crc.h"

#include <gtest/gtest.h>

namespace korvald::util {
namespace {

TEST(CrcTest, CheckValues) {
  // Published check values over "123456789" for sets that exercise each parameter.
  const Parameters kXmodem{16, 0x1021, false, false, 0x0000, 0x0000};
  const Parameters kCrc32{32, 0x04C11DB7, true, true, 0xFFFFFFFF, 0xFFFFFFFF};
  const Parameters kCrc64Xz{64, 0x42F0E1EBA9EA3693, true, true, ~uint64_t{0}, ~uint64_t{0}};
  const Parameters kCrc8{8, 0x07, false, false, 0, 0};
  // An empty input under X25 gives 0, and each named set is compared by its full width.
  struct Case {
    const char* name;
    Parameters p;
    const char* data;
    uint64_t want;
  } cases[] = {
      {"x25", X25, "123456789", 0x906E},
      {"x25 empty", X25, "", 0x0000},
      {"xmodem", kXmodem, "123456789", 0x31C3},
      {"crc32", kCrc32, "123456789", 0xCBF43926},
      {"crc64 xz", kCrc64Xz, "123456789", 0x995DC9BBDF1939FA},
      {"crc8", kCrc8, "123456789", 0xF4},
  };
  for (const auto& c : cases) EXPECT_EQ(CalculateCRC(c.p, c.data), c.want) << c.name;
}

}  // namespace
}  // namespace korvald::util
