/*
 * Tests the bit helpers on int64 words and the readers of values from the front of a byte run. Bit
 * positions run from 0 (lowest) to 63 (the sign bit); a position of 64 or more reads false and
 * leaves the word unchanged. ByteSliceToInt32 reads the first four bytes big-endian, and
 * ByteSliceToBool takes the first byte as false when zero. A run too short for the value fails
 * with a corruption error.
 */
#include "Velkorn/Util/bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "Velkorn/Util/byte_slice.h"

namespace korvald::util {
namespace {

TEST(BitsTest, EdgesOfTheWord) {
  EXPECT_TRUE(GetBit(1, 0));
  EXPECT_FALSE(GetBit(1, 1));
  EXPECT_TRUE(GetBit(-1, 63));
  // Bit 63 is the sign bit, so setting it on 0 gives int64 min, and clearing it from -1 gives
  // int64 max.
  EXPECT_EQ(SetBit(0, 63), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ClearBit(-1, 63), std::numeric_limits<int64_t>::max());
  // 0b101 with bit 1 set is 0b111; clearing bit 0 then gives 0b110.
  EXPECT_EQ(ClearBit(SetBit(0b101, 1), 0), 0b110);
  // Positions past the word name no bit (and must not shift out of range).
  EXPECT_FALSE(GetBit(-1, 64));
  EXPECT_EQ(SetBit(5, 64), 5);
  EXPECT_EQ(ClearBit(-1, 200), -1);
}

TEST(ByteSliceTest, ReadsTheFrontAndRefusesShortRuns) {
  std::vector<uint8_t> run{0xFF, 0xFF, 0xFF, 0xFE, 0x00};
  // FF FF FF FE is -2; the fifth byte is ignored.
  EXPECT_EQ(ByteSliceToInt32(run).value(), -2);
  EXPECT_EQ(ByteSliceToInt32(std::vector<uint8_t>{0, 0, 1, 0}).value(), 256);
  EXPECT_TRUE(ByteSliceToBool(run).value());
  // Only the first byte counts: it is 0, so the result is false although the next byte is 1.
  EXPECT_FALSE(ByteSliceToBool(std::vector<uint8_t>{0, 1}).value());

  // Three bytes are fewer than the four an int32 needs.
  auto short_int = ByteSliceToInt32(std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(short_int.has_value());
  EXPECT_EQ(short_int.error().kind(), cust_error::Error::Kind::kCorruption);
  EXPECT_FALSE(ByteSliceToBool({}).has_value());
}

}  // namespace
}  // namespace korvald::util
