// The bytes the store writes, and what it reads back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Plenvar/structs/structs.h"
#include "Plenvar/util/go_format.h"
#include "Plenvar/zelt/crypt/aes_gcm.h"
#include "Plenvar/zelt/encoders/encoder.h"
#include "Plenvar/zelt/encoders/json_writer.h"

namespace korvald::zelt::encoders {
namespace {

// Looping is nested inside Base, so the expected output shows how the writers handle a nested
// record; each Field pairs a field name, its db key and a member pointer.
struct Looping {
  int64_t Type = 0;
  std::string Lt;
  static const structs::FieldList<Looping>& Fields() {
    static const structs::FieldList<Looping> f(structs::Field("Type", "type", &Looping::Type),
                                               structs::Field("Lt", "lt", &Looping::Lt));
    return f;
  }
};

struct Base {
  std::string Name;
  std::string Comment;
  Looping Loop;
  int64_t StopTime = 0;
  static const structs::FieldList<Base>& Fields() {
    // StopTime alone has a fourth argument, "stop_time,omitempty". The JSON output below leaves
    // the zero StopTime out, while the MessagePack record keeps it under the db key, so the two
    // encodings take their keys from different arguments.
    static const structs::FieldList<Base> f(
        structs::Field("Name", "name", &Base::Name),
        structs::Field("Comment", "comment", &Base::Comment),
        structs::Field("Loop", "looping", &Base::Loop),
        structs::Field("StopTime", "stop_time", &Base::StopTime, "stop_time,omitempty"));
    return f;
  }
};

TEST(JsonWriter, IndentedRecordInDeclarationOrderMapInKeyOrder) {
  Base b{"plant1", "<a & b>", {1, "10d"}, 0};
  // An empty prefix and a two-space indent are used; record keys come out in declaration order,
  // not sorted.
  auto rec = Json().MarshalIndent(Document::FromRecord(b), "", "  ");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec,
            "{\n"
            "  \"name\": \"plant1\",\n"
            "  \"comment\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "  \"looping\": {\n"
            "    \"type\": 1,\n"
            "    \"lt\": \"10d\"\n"
            "  }\n"
            "}");
  // The map keys are given out of order, b before a. The writer sorts them, and the empty object
  // and array stay on one line as {} and [].
  auto map =
      Document::FromMap(structs::Doc{{"b", structs::Doc::array()}, {"a", structs::Doc::object()}});
  ASSERT_TRUE(map);
  EXPECT_EQ(*Json().MarshalIndent(*map, "", "  "), "{\n  \"a\": {},\n  \"b\": []\n}");
  // MessagePack uses the db names, with no omitempty on them.
  auto msg = Msg().Marshal(Document::FromRecord(b));
  ASSERT_TRUE(msg);
  auto back = Msg().Unmarshal(*msg);
  ASSERT_TRUE(back);
  // There are four keys, stop_time included, because the MessagePack form has no omitempty.
  EXPECT_EQ(back->size(), 4u);
  EXPECT_EQ((*back)["stop_time"], 0);
}

TEST(JsonWriter, TextEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f\x01", R"("\n\r\t\b\f\u0001")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xff"
       "x",
       R"("\ufffdx")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*WriteJson(structs::OrderedDoc(c.in)), c.out) << c.out;
  }
}

TEST(JsonWriter, Numbers) {
  struct Case {
    structs::OrderedDoc v;
    std::string out;
  };
  // Integers, signed and unsigned, print every digit. A double with no fraction drops the .0.
  // Plain decimal notation holds from 0.000001 up to 1e20; exponent form with an explicit sign
  // starts at 1e21 and below 1e-6, as the 1e-7 case shows.
  const Case cases[] = {
      {1700000000123456789LL, "1700000000123456789"},
      {18446744073709551615ull, "18446744073709551615"},
      {-3, "-3"},
      {5.0, "5"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-0.1, "-0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(*WriteJson(c.v), c.out) << c.out;
  // NaN has no JSON form, so the write fails with an error instead of producing text.
  auto nan = WriteJson(structs::OrderedDoc(std::nan("")));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

TEST(JsonReader, IntegersStayIntegersAcrossReadAndRewrite) {
  // t fits in int64 and must read back as a signed integer, not as a double that would lose its
  // low digits; u exceeds int64 and stays unsigned.
  auto doc = Json().Unmarshal(R"({"t": 1700000000123456789, "f": 2.5, "u": 18446744073709551615})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["t"].is_number_integer() && !(*doc)["t"].is_number_unsigned());
  EXPECT_EQ((*doc)["t"].get<int64_t>(), 1700000000123456789LL);
  // Rewriting sorts the keys and keeps every digit of both large integers.
  auto again = Json().Marshal(*Document::FromMap(*doc));
  EXPECT_EQ(*again, R"({"f":2.5,"t":1700000000123456789,"u":18446744073709551615})");
  // The top-level value must be an object. A list, a truncated object and a MessagePack list each
  // fail.
  EXPECT_FALSE(Json().Unmarshal("[1]"));
  EXPECT_FALSE(Json().Unmarshal("{\"a\":"));
  EXPECT_FALSE(Msg().Unmarshal("\x91\x01"));  // a list, not a map
}

// A document file of nested lists used to overflow the stack: the MessagePack reader descends by
// recursion, and so does the integer normalisation after a JSON read. Both readers now refuse
// more than kMaxDepth levels; every other failure keeps the reader's own message.
TEST(Readers, NestingDepthIsBounded) {
  // The outer object adds one level, so max - 1 lists make exactly max levels and read, while max
  // lists go one level over.
  auto json = [](size_t lists) {
    return "{\"a\":" + std::string(lists, '[') + std::string(lists, ']') + "}";
  };
  // One byte is repeated `lists` times between a fixed prefix and a one-byte tail; the cases show
  // the same max - 1 / max boundary as the JSON builder.
  auto msgpack = [](size_t lists) {
    return std::string(
               "\x81\xa1"
               "a") +
           std::string(lists, '\x91') + "\xc0";
  };
  const size_t max = static_cast<size_t>(kMaxDepth);
  const std::string deeper = "nested deeper than " + std::to_string(max) + " levels";
  struct Case {
    const EncoderT* codec;
    std::string bytes;
    std::string error;  // empty: reads
  };
  // Each reader is tried one below the limit, at it, and far past it. Refusing 200000 levels with
  // the depth message shows that depth is checked before the descent goes that deep.
  const Case cases[] = {
      {&Json(), json(max - 1), ""},
      {&Json(), json(max), "json: " + deeper},
      {&Json(), json(200000), "json: " + deeper},
      {&Msg(), msgpack(max - 1), ""},
      {&Msg(), msgpack(max), "msgpack: " + deeper},
      {&Msg(), msgpack(200000), "msgpack: " + deeper},
  };
  for (const auto& c : cases) {
    auto doc = c.codec->Unmarshal(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(doc) << doc.error().Message();
      // A document the reader accepts must also be writable, so the writer copes with the same
      // depth.
      EXPECT_TRUE(c.codec->Marshal(*Document::FromMap(*doc)));
    } else {
      ASSERT_FALSE(doc) << c.bytes.size();
      EXPECT_EQ(doc.error().Message(), c.error);
    }
  }
  // Runs the library parser directly and returns the text after the first "] " of its exception,
  // or empty if nothing was thrown. The codecs must report that same text behind their own prefix.
  auto reason = [](auto read) {
    try {
      read();
    } catch (const structs::Doc::exception& e) {
      std::string s = e.what();
      return s.substr(s.find("] ") + 2);
    }
    return std::string();
  };
  // Truncated input, trailing garbage and a trailing comma are shallow failures, so they keep the
  // parser's own message.
  for (std::string bad : {"{\"a\":", "{\"a\": 1} x", "{\"a\": [1,]}"}) {
    auto want = reason([&] { [[maybe_unused]] auto v = structs::Doc::parse(bad); });
    auto got = Json().Unmarshal(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "json: " + want);
  }
  for (std::string bad :
       {std::string("\x81\xa1"), std::string("\x80\x00", 2), std::string("\xc1")}) {
    auto want = reason([&] { [[maybe_unused]] auto v = structs::Doc::from_msgpack(bad); });
    auto got = Msg().Unmarshal(bad);
    ASSERT_FALSE(got) << bad.size();
    EXPECT_EQ(got.error().Message(), "msgpack: " + want);
  }
}

// Texts read from MessagePack may hold invalid UTF-8. The decoder's error text and the key text
// of a list showed such a value through a strict dump, which threw out of the store instead of
// answering; the bad bytes are now shown as U+FFFD.
TEST(Readers, InvalidUtf8InAShownValueIsReplaced) {
  // One key whose value is a list holding a short text with an invalid byte; the reader accepts
  // it.
  auto doc = Msg().Unmarshal(std::string("\x81\xa4name\x91\xa2\xff", 9) + "x");
  ASSERT_TRUE(doc);
  Base b;
  // name is a string field but holds a list, so decoding fails. The error shows the value with the
  // bad byte replaced, instead of throwing.
  auto st = structs::Decode(*doc, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "'name' expected type 'string', got unconvertible type '[]interface {}', value: "
            "'[\"\xef\xbf\xbdx\"]'");
  // Key renders a non-text value as its dump, with the same replacement.
  auto key = Document::FromMap(*doc)->Key("name");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "[\"\xef\xbf\xbdx\"]");
}

TEST(FormatFloat, ShortestForms) {
  struct Case {
    double v;
    char fmt;
    std::string out;
  };
  // With 'g', exponent form starts at 1e6 and below 1e-4, with at least two exponent digits. The
  // digits are the shortest that round-trip, so 123456789 keeps all nine instead of rounding.
  // Infinity prints as +Inf.
  const Case cases[] = {
      {100000, 'g', "100000"},
      {1e6, 'g', "1e+06"},
      {0.0001, 'g', "0.0001"},
      {0.00001, 'g', "1e-05"},
      {123456789, 'g', "1.23456789e+08"},
      {2.5, 'f', "2.5"},
      {0, 'g', "0"},
      {-1.25e-10, 'e', "-1.25e-10"},
      {std::numeric_limits<double>::infinity(), 'g', "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::FormatFloat(c.v, c.fmt), c.out) << c.out;
}

TEST(Sealing, RoundTripAndFailures) {
  // A 32-byte key is accepted; a 31-byte key is refused below.
  const std::string key(32, 'k');
  const std::string plain(100, 'p');
  auto sealed = crypt::EncryptAES(key, plain);
  ASSERT_TRUE(sealed);
  // Sealing adds exactly kNonceSize plus kTagSize bytes to the plain text.
  ASSERT_EQ(sealed->size(), plain.size() + crypt::kNonceSize + crypt::kTagSize);
  EXPECT_NE(*sealed, *crypt::EncryptAES(key, plain));  // a fresh nonce each time
  EXPECT_EQ(*crypt::DecryptAES(key, *sealed), plain);

  auto wrong = crypt::DecryptAES(std::string(32, 'K'), *sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "cipher: message authentication failed");
  // One bit is flipped at the first byte, just past kNonceSize, and at the last byte; each damaged
  // copy must fail to open.
  for (size_t at : {size_t{0}, crypt::kNonceSize + 5, sealed->size() - 1}) {
    std::string damaged = *sealed;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(crypt::DecryptAES(key, damaged)) << "byte " << at;
  }
  // Input shorter than kNonceSize + kTagSize is refused.
  EXPECT_FALSE(crypt::DecryptAES(key, sealed->substr(0, crypt::kNonceSize + crypt::kTagSize - 1)));
  EXPECT_FALSE(crypt::EncryptAES(std::string(31, 'k'), plain));
  // An empty plain text seals and opens back to empty.
  EXPECT_EQ(*crypt::DecryptAES(key, *crypt::EncryptAES(key, "")), "");
}

}  // namespace
}  // namespace korvald::zelt::encoders
