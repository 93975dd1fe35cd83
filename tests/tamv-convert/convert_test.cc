/*
 * Tests the tamv conversion's value-to-bytes encoders and its per-code decoders. Case tables pin
 * the exact bytes that ValToBinary and ValToBinaryAs produce for each value kind and byte order.
 * Decoders from GetConverter then read one 8-byte word back and narrow it to the type a code
 * names. Further cases check which codes get no decoder, that short runs fail as corruption, the
 * single-kind encoders, and the limits GetMaxFromType and GetMinFromType give per code. Every case
 * shares one big-endian and one little-endian converter.
 */
#include "tamv-convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace korvald::tamv_types {
namespace {

// Reads the text two hex digits at a time. A trailing odd digit is dropped because the loop needs
// both digits of a pair, so "ABC" gives {0xAB}.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Built once at namespace scope and copied into each case. The cases only call their const
// methods.
const ConvertT kBE = NewConvert(ByteOrder::kBigEndian);
const ConvertT kLE = NewConvert(ByteOrder::kLittleEndian);

// Scalars become one 8-byte word. Signed kinds sign-extend (int8 -1 gives all FF) and unsigned
// kinds zero-extend. A float is widened to double first, so 1.5f and 1.5 give the same 3FF8 word.
// Text, byte runs and arrays keep their own length. A complex value takes two components of its
// own width: 4 bytes each for complex64, 8 for complex128.
TEST(ConvertTest, ValToBinaryPinnedBytes) {
  struct Case {
    const char* name;
    ConvertT conv;
    Value v;
    const char* hex;
  } cases[] = {
      {"int8 -1", kBE, int8_t{-1}, "FFFFFFFFFFFFFFFF"},
      {"uint8 255", kBE, uint8_t{255}, "00000000000000FF"},
      {"int16 -2", kBE, int16_t{-2}, "FFFFFFFFFFFFFFFE"},
      {"uint32 max", kBE, uint32_t{0xFFFFFFFF}, "00000000FFFFFFFF"},
      {"int64 1", kBE, int64_t{1}, "0000000000000001"},
      {"uint64 max", kBE, ~uint64_t{0}, "FFFFFFFFFFFFFFFF"},
      {"float 1.5 widened", kBE, 1.5f, "3FF8000000000000"},
      {"double 1.5", kBE, 1.5, "3FF8000000000000"},
      {"true", kBE, true, "0000000000000001"},
      {"false", kBE, false, "0000000000000000"},
      {"text", kBE, std::string("abc"), "616263"},
      {"long text kept whole", kBE, std::string("0123456789"), "30313233343536373839"},
      {"byte run", kBE, Bytes{1, 2}, "0102"},
      {"array", kBE, std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}, "0102030405060708"},
      {"complex64", kBE, std::complex<float>(1.0f, -2.0f), "3F800000C0000000"},
      {"complex128", kBE, std::complex<double>(1.5, 0), "3FF80000000000000000000000000000"},
      {"little-endian int64", kLE, int64_t{1}, "0100000000000000"},
      {"little-endian float", kLE, 1.5f, "000000000000F83F"},
      {"little-endian complex64", kLE, std::complex<float>(1.0f, 0), "0000803F00000000"},
  };
  for (const auto& c : cases) {
    auto got = c.conv.ValToBinary(c.v);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->ToVector(), Hex(c.hex)) << c.name;
  }
  // A default Value holds no kind, so ValToBinary returns an error with the text "invalid type"
  // instead of bytes.
  auto none = kBE.ValToBinary(Value{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid type");
}

// A reused 8-byte buffer once kept the bytes of the previous value behind a short text.
TEST(ConvertTest, ValToBinaryAsZeroesAReusedTarget) {
  // Refilled with 0xEE before each call, so any byte the encoder leaves unwritten shows in the
  // comparison.
  std::array<uint8_t, 8> target;
  target.fill(0xEE);
  // "ab" fills the first two bytes, and the other six come out zero rather than 0xEE.
  ASSERT_TRUE(kBE.ValToBinaryAs(std::string("ab"), target));
  EXPECT_EQ(Bytes(target.begin(), target.end()), Hex("6162000000000000"));
  target.fill(0xEE);
  // A ten-byte run is cut to the target's eight bytes.
  ASSERT_TRUE(kBE.ValToBinaryAs(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, target));
  EXPECT_EQ(Bytes(target.begin(), target.end()), Hex("0102030405060708"));
  target.fill(0xEE);
  ASSERT_TRUE(kBE.ValToBinaryAs(Bytes{}, target));
  EXPECT_EQ(Bytes(target.begin(), target.end()), Bytes(8, 0));
  // A scalar fills the target with the same sign-extended word that ValToBinary gives.
  ASSERT_TRUE(kBE.ValToBinaryAs(int16_t{-2}, target));
  EXPECT_EQ(Bytes(target.begin(), target.end()), Hex("FFFFFFFFFFFFFFFE"));
  // ValToBinaryAs has no case for arrays, either complex kind or the empty Value. It answers
  // "unknown convert", not ValToBinary's "invalid type".
  for (const Value& refused : {Value(std::array<uint8_t, 8>{}), Value(std::complex<float>()),
                               Value(std::complex<double>()), Value()}) {
    auto st = kBE.ValToBinaryAs(refused, target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unknown convert");
  }
}

// Every decoder reads the same word and keeps only the low-order bytes its type needs. SINT keeps
// F1, which is -15 as int8; INT keeps DEF1 and DINT keeps 9ABCDEF1. The text codes keep all eight
// bytes.
TEST(ConvertTest, DecodersNarrowTheStoredWord) {
  const Bytes word = Hex("123456789ABCDEF1");
  struct Case {
    int64_t code;
    Value want;
  } cases[] = {
      {BOOL, true},
      {SINT, int8_t{-15}},  // F1
      {INT, static_cast<int16_t>(0xDEF1)},
      {DINT, static_cast<int32_t>(0x9ABCDEF1)},
      {LINT, int64_t{0x123456789ABCDEF1}},
      {USINT, uint8_t{0xF1}},
      {UINT, uint16_t{0xDEF1}},
      {UDINT, uint32_t{0x9ABCDEF1}},
      {ULINT, uint64_t{0x123456789ABCDEF1}},
      {BYTE, uint8_t{0xF1}},
      {CHAR, std::string("\xF1")},  // the low-order byte, where ValToBinary puts it
      {STRING, std::string("\x12\x34\x56\x78\x9A\xBC\xDE\xF1")},
      {WSTRING, std::string("\x12\x34\x56\x78\x9A\xBC\xDE\xF1")},
  };
  for (const auto& c : cases) {
    Decoder dec = kBE.GetConverter(c.code);
    ASSERT_TRUE(dec) << c.code;
    auto got = dec(word);
    ASSERT_TRUE(got) << c.code;
    EXPECT_EQ(*got, c.want) << c.code;
  }
  // BOOL is true for the nonzero word above and false for eight zero bytes.
  EXPECT_EQ(*kBE.GetConverter(BOOL)(Bytes(8, 0)), Value(false));
  // The 4-byte float decoder reads the stored double and narrows it, the reverse of the widening
  // done on encode.
  EXPECT_EQ(*kBE.ByteToFloat32(Hex("3FF8000000000000")), Value(1.5f));
  EXPECT_EQ(*kBE.ByteToFloat64(Hex("3FF8000000000000")), Value(1.5));
  // In little-endian order the low-order byte comes first, so 41 00 … decodes to "A".
  EXPECT_EQ(*kLE.GetConverter(CHAR)(Hex("4100000000000000")), Value(std::string("A")));
  EXPECT_EQ(*kLE.ByteSliceToInt64(Hex("FEFFFFFFFFFFFFFF")), -2);
  // A nine-byte run is decoded from its first eight bytes, and the trailing 00 is ignored.
  EXPECT_EQ(*kBE.ByteSliceToUInt64(Hex("FFFFFFFFFFFFFFFE00")), ~uint64_t{1});
  // ByteToString stops at the first zero byte. A run without one is taken whole.
  EXPECT_EQ(ByteToString(Hex("6162006364")), "ab");
  EXPECT_EQ(ByteToString(Hex("6162")), "ab");
}

// For these codes GetConverter returns an empty Decoder, which tests false.
TEST(ConvertTest, NoDecoderForTheOtherCodes) {
  for (int64_t code : {-1, 11, 12, 13, 14, 15, 16, 17, 18, 22, 24, 25, 26, 27, 28, 29}) {
    EXPECT_FALSE(kBE.GetConverter(code)) << code;
  }
}

// A row decoded with another series' converter can hand an 8-byte decoder a shorter run.
TEST(ConvertTest, ShortRunsFailInsteadOfReadingPastThem) {
  // One byte short of a word.
  const Bytes seven(7, 0xFF);
  // Each listed code's decoder is expected to refuse seven bytes with a kCorruption error rather
  // than produce a value.
  for (int64_t code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 23}) {
    auto got = kBE.GetConverter(code)(seven);
    ASSERT_FALSE(got) << code;
    EXPECT_EQ(got.error().kind(), cust_error::Error::Kind::kCorruption);
  }
  EXPECT_FALSE(kBE.ByteToChar(Bytes{}));
  EXPECT_FALSE(kBE.ByteSliceToInt64(seven));
  EXPECT_FALSE(kLE.ByteSliceToUInt64(seven));
  // STRING accepts an empty run and yields empty text.
  EXPECT_EQ(*kBE.GetConverter(STRING)(Bytes{}), Value(std::string()));
}

// Each single-kind encoder gives one 8-byte word. Float32 is widened to double as in ValToBinary,
// and little-endian Float64 puts the low-order byte first.
TEST(ConvertTest, SingleKindEncoders) {
  auto i64 = kBE.Int64ToBinSlice(-2);
  EXPECT_EQ(Bytes(i64.begin(), i64.end()), Hex("FFFFFFFFFFFFFFFE"));
  auto f32 = kBE.Float32ToBinSlice(1.5f);
  EXPECT_EQ(Bytes(f32.begin(), f32.end()), Hex("3FF8000000000000"));
  auto f64 = kLE.Float64ToBinSlice(1.5);
  EXPECT_EQ(Bytes(f64.begin(), f64.end()), Hex("000000000000F83F"));
  auto b = kBE.Bool8ToBinSlice(true);
  EXPECT_EQ(Bytes(b.begin(), b.end()), Hex("0000000000000001"));
}

// REAL's limits are the float maximum and its negative, and LREAL's are the double maximum and its
// negative. CHAR and BYTE report the same uint8 range as USINT.
TEST(ConvertTest, TypeLimits) {
  struct Case {
    int64_t code;
    Value max, min;
  } cases[] = {
      {BOOL, true, false},
      {SINT, int8_t{127}, int8_t{-128}},
      {INT, int16_t{32767}, int16_t{-32768}},
      {DINT, int32_t{2147483647}, int32_t{-2147483647 - 1}},
      {LINT, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()},
      {USINT, uint8_t{255}, uint8_t{0}},
      {CHAR, uint8_t{255}, uint8_t{0}},
      {BYTE, uint8_t{255}, uint8_t{0}},
      {UINT, uint16_t{65535}, uint16_t{0}},
      {UDINT, uint32_t{4294967295u}, uint32_t{0}},
      {ULINT, ~uint64_t{0}, uint64_t{0}},
      {REAL, 3.4028235e38f, -3.4028235e38f},
      {LREAL, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetMaxFromType(c.code), c.max) << c.code;
    EXPECT_EQ(GetMinFromType(c.code), c.min) << c.code;
  }
  // Codes with no limits give an empty result for both max and min.
  for (int64_t code : {11, 19, 20, 27, 28, 99}) {
    EXPECT_FALSE(GetMaxFromType(code)) << code;
    EXPECT_FALSE(GetMinFromType(code)) << code;
  }
}

}  // namespace
}  // namespace korvald::tamv_types
