/*
 * Tests InterfaceToType, which turns a JSON input into the value kind a type code names. Each case
 * checks the typed result. Where the code has a decoder, the case also stores the result with
 * ValToBinary and checks the value read back. Refusal cases pin the exact error text for codes
 * that take no input, for JSON kinds a code cannot take, and for text that fails integer or float
 * parsing. A last test covers accepted text forms, integer JSON numbers, and kinds that pass
 * typing but fail encoding.
 */
#include "tamv-convert/interface_to_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tamv-convert/convert.h"
#include "tamv-convert/float_trunc.h"
#include "tamv-convert/type_codes.h"

namespace korvald::tamv_types {
namespace {

using nlohmann::json;

// The cases use these values: NaN makes BOOL true, narrows to 0 for SINT and to 2^63 for ULINT,
// and either infinity turns LINT into kIntIndefinite.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Typing a JSON input, storing it and decoding it again: `typed` is what InterfaceToType gives,
// `read` what the series' decoder gives back from the stored 8 bytes (none: no decoder).
TEST(InterfaceToTypeTest, EveryCodeBothWays) {
  // Out-of-range numbers wrap instead of clamping, after cutting the fraction toward zero. SINT
  // 300 gives 300 - 256 = 44, INT 70000 gives 70000 - 65536 = 4464, and DINT 4294967297 gives 1.
  // LINT -7.9 gives -7, and LINT 1e19 is beyond int64, so it gives kIntIndefinite. ULINT keeps
  // 1.5e19 exactly, but 3e19 gives 1 << 63.
  struct Case {
    int64_t code;
    json in;
    Value typed;
    std::optional<Value> read;
  } cases[] = {
      {BOOL, 0.0, false, false},
      {BOOL, 2.5, true, true},
      {BOOL, kNaN, true, true},
      {BOOL, true, 1.0, true},
      {BOOL, false, 0.0, false},
      {BOOL, "1", 1.0, true},
      {BOOL, "0", 0.0, false},
      {BOOL, "-0", 0.0, false},  // once stored as 8000000000000000, which read back true
      {BOOL, "0.1", static_cast<double>(0.1f), true},
      {SINT, 300.0, int8_t{44}, int8_t{44}},
      {SINT, -1.9, int8_t{-1}, int8_t{-1}},
      {SINT, "300", int8_t{44}, int8_t{44}},
      {SINT, true, int8_t{1}, int8_t{1}},
      {SINT, kNaN, int8_t{0}, int8_t{0}},  // 0x8000000000000000 narrowed
      {INT, 70000.0, int16_t{4464}, int16_t{4464}},
      {INT, "-32769", int16_t{32767}, int16_t{32767}},
      {DINT, 4294967297.0, int32_t{1}, int32_t{1}},
      {DINT, "-5", int32_t{-5}, int32_t{-5}},
      {LINT, -7.9, int64_t{-7}, int64_t{-7}},
      {LINT, "-9223372036854775808", std::numeric_limits<int64_t>::min(),
       std::numeric_limits<int64_t>::min()},
      {LINT, kInf, kIntIndefinite, kIntIndefinite},
      {LINT, -kInf, kIntIndefinite, kIntIndefinite},
      {LINT, 1e19, kIntIndefinite, kIntIndefinite},
      {LINT, false, int64_t{0}, int64_t{0}},
      {USINT, "300", uint8_t{44}, uint8_t{44}},
      {USINT, -1.0, uint8_t{255}, uint8_t{255}},
      {UINT, 65537.0, uint16_t{1}, uint16_t{1}},
      {UDINT, -1.0, uint32_t{0xFFFFFFFF}, uint32_t{0xFFFFFFFF}},
      {UDINT, "4294967296", uint32_t{0}, uint32_t{0}},
      {ULINT, "-1", ~uint64_t{0}, ~uint64_t{0}},
      {ULINT, 1.5e19, uint64_t{15000000000000000000u}, uint64_t{15000000000000000000u}},
      {ULINT, 9223372036854775808.0, uint64_t{1} << 63, uint64_t{1} << 63},
      {ULINT, 3e19, uint64_t{1} << 63, uint64_t{1} << 63},  // above 2^64
      {ULINT, kNaN, uint64_t{1} << 63, uint64_t{1} << 63},
      {ULINT, -2.0, ~uint64_t{1}, ~uint64_t{1}},
      {ULINT, true, uint64_t{1}, uint64_t{1}},
      {REAL, 1.5, 1.5f, 1.5f},
      {REAL, "0.1", 0.1f, 0.1f},
      {REAL, true, 1.0f, 1.0f},
      {LREAL, "0.1", 0.1, 0.1},
      {LREAL, -2.25, -2.25, -2.25},
      {LREAL, false, 0.0, 0.0},
      {CHAR, 65.0, uint8_t{65}, std::string("A")},
      {CHAR, "66", uint8_t{66}, std::string("B")},
      {BYTE, 511.0, uint8_t{255}, uint8_t{255}},
      {STRING, "hi", std::string("hi"), std::nullopt},
      {WSTRING, "hi", std::string("hi"), std::nullopt},
      {SANY, 2.0, 2.0, std::nullopt},
      {BANY, true, true, std::nullopt},
  };
  // Every stored value must come out exactly 8 bytes, as asserted below.
  const ConvertT conv = NewConvert(ByteOrder::kBigEndian);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " input " << c.in.dump());
    auto typed = InterfaceToType(c.code, c.in);
    ASSERT_TRUE(typed) << typed.error().Message();
    EXPECT_EQ(*typed, c.typed);
    if (!c.read) continue;
    auto bin = conv.ValToBinary(*typed);
    ASSERT_TRUE(bin);
    ASSERT_EQ(bin->size(), 8u);
    // The same code's decoder reads the word back. CHAR shows the two sides can differ in kind: 65
    // is typed as uint8 but read as "A".
    auto read = conv.GetConverter(c.code)(bin->span());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *c.read);
  }
}

// Codes with no typing rule, and arrays, objects or null for typed codes, give "incorrect value
// type", except that LINT gives "incorrect value". Integer text is parsed as signed 64-bit even
// for ULINT, so 18446744073709551615 is out of range. BOOL text goes through ParseFloat, and REAL
// text beyond float range fails.
TEST(InterfaceToTypeTest, Refusals) {
  struct Case {
    int64_t code;
    json in;
    const char* error;
  } cases[] = {
      {LTIME, 1.0, "incorrect value type"},
      {TIME, "1", "incorrect value type"},
      {WCHAR, true, "incorrect value type"},
      {LWORD, 1.0, "incorrect value type"},
      {29, 1.0, "incorrect value type"},
      {-1, 1.0, "incorrect value type"},
      {SINT, json::array(), "incorrect value type"},
      {REAL, nullptr, "incorrect value type"},
      {BOOL, json::object(), "incorrect value type"},
      {LINT, json::array({1}), "incorrect value"},
      {LINT, nullptr, "incorrect value"},
      {SINT, "abc", "ParseInt: parsing \"abc\": invalid syntax"},
      {SINT, "1.5", "ParseInt: parsing \"1.5\": invalid syntax"},
      {UINT, "", "ParseInt: parsing \"\": invalid syntax"},
      {ULINT, "18446744073709551615",
       "ParseInt: parsing \"18446744073709551615\": value out of range"},
      {LINT, "+-1", "ParseInt: parsing \"+-1\": invalid syntax"},
      {BOOL, "yes", "ParseFloat: parsing \"yes\": invalid syntax"},
      {REAL, "1e39", "ParseFloat: parsing \"1e39\": value out of range"},
      {LREAL, "1e400", "ParseFloat: parsing \"1e400\": value out of range"},
      {LREAL, "1.5x", "ParseFloat: parsing \"1.5x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = InterfaceToType(c.code, c.in);
    ASSERT_FALSE(got) << c.code << " " << c.in.dump();
    EXPECT_EQ(got.error().Message(), c.error) << c.code << " " << c.in.dump();
  }
}

// A leading "+", a leading ".", "-Inf" and "NaN" are accepted. Text that underflows gives zero.
TEST(InterfaceToTypeTest, TextForms) {
  EXPECT_EQ(*InterfaceToType(LINT, json("+42")), Value(int64_t{42}));
  EXPECT_EQ(*InterfaceToType(LREAL, json("1e-400")), Value(0.0));  // underflow is not an error
  EXPECT_EQ(*InterfaceToType(LREAL, json("-Inf")), Value(-kInf));
  EXPECT_TRUE(std::isnan(std::get<double>(*InterfaceToType(LREAL, json("NaN")))));
  EXPECT_EQ(*InterfaceToType(REAL, json(".5")), Value(0.5f));
  // An integer JSON number is a number like any other.
  EXPECT_EQ(*InterfaceToType(SINT, json(300)), Value(int8_t{44}));
  // An ordered_json input is typed the same way as json.
  EXPECT_EQ(*InterfaceToType(SINT, nlohmann::ordered_json(300.0)), Value(int8_t{44}));
  // SANY and the blob types pass kinds the conversion does not know, which ValToBinary refuses.
  auto other = InterfaceToType(SANY, json::array());
  ASSERT_TRUE(other);
  EXPECT_FALSE(NewConvert(ByteOrder::kBigEndian).ValToBinary(*other));
}

}  // namespace
}  // namespace korvald::tamv_types
