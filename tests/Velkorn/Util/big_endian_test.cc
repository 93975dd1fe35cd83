// Big-endian coding: exact bytes for every width and signedness, and the way back.
#include "Velkorn/Util/big_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace korvald::util {
namespace {

// Each Put writes the most significant byte first: 0x0102 becomes {1, 2}. Each Get reads that
// order back.
TEST(BigEndianTest, ExactBytesAndBack) {
  uint8_t b[8] = {};
  PutU16(b, 0x0102);
  EXPECT_EQ((std::vector<uint8_t>(b, b + 2)), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(GetU16(b), 0x0102);
  PutU32(b, 0x01020304u);
  EXPECT_EQ((std::vector<uint8_t>(b, b + 4)), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(GetU32(b), 0x01020304u);
  PutU64(b, 0x0102030405060708ull);
  EXPECT_EQ((std::vector<uint8_t>(b, b + 8)), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(GetU64(b), 0x0102030405060708ull);
  // In two's complement, -2 is seven 0xff bytes followed by 0xfe.
  PutI64(b, -2);
  EXPECT_EQ((std::vector<uint8_t>(b, b + 8)),
            (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
  EXPECT_EQ(GetI64(b), -2);
  // int16 min is 0x8000, so the first byte is 0x80.
  PutI16(b, std::numeric_limits<int16_t>::min());
  EXPECT_EQ(GetI16(b), std::numeric_limits<int16_t>::min());
  EXPECT_EQ(b[0], 0x80);
  PutI32(b, -1);
  EXPECT_EQ(GetI32(b), -1);
  PutBE<uint8_t>(b, 0xab);
  EXPECT_EQ(GetBE<uint8_t>(b), 0xab);
  // A double is stored as its IEEE-754 bits; 1.0 is 0x3FF0000000000000.
  PutF64(b, 1.0);
  EXPECT_EQ((std::vector<uint8_t>(b, b + 8)), (std::vector<uint8_t>{0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(GetF64(b), 1.0);
  PutF32(b, -2.5f);
  EXPECT_EQ(GetF32(b), -2.5f);
}

// Reads and writes at an address that is not aligned for the width.
TEST(BigEndianTest, UnalignedPositions) {
  // 17 bytes let an 8-byte value start at any offset from 0 to 8 and still fit. Adding off changes
  // only the lowest byte (0x88 + 8 = 0x90, no carry), and the top byte 0x11 always lands at
  // buf[off].
  std::array<uint8_t, 17> buf{};
  for (size_t off = 0; off < 9; ++off) {
    PutI64(buf.data() + off, static_cast<int64_t>(0x1122334455667788ll + off));
    EXPECT_EQ(buf[off], 0x11);
    EXPECT_EQ(GetI64(buf.data() + off), static_cast<int64_t>(0x1122334455667788ll + off));
  }
}

}  // namespace
}  // namespace korvald::util
