/*
 * Pins LintraT's packet bytes for each field kind, then checks its reader: where a failed read
 * leaves the offset, the rules for map tags, counts and nesting, and that no prefix of a packet is
 * read past its end. Packets come from NewFlow and GetPack; readers are built over bytes,
 * optionally from a start offset, and are judged by their results and by Offset. A writer's buffer
 * growth must not change the bytes it produces.
 */
#include "lintra/lintra.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvald::lintra {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte and skips spaces; an empty string gives no bytes, and a lone
// trailing digit is dropped.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Copies the finished packet out of the writer so it can be compared with Hex output.
Bytes Pack(LintraT& w) {
  auto p = w.GetPack();
  return Bytes(p.begin(), p.end());
}

TEST(LintraWriterTest, PinnedPackets) {
  struct Case {
    const char* name;
    int8_t type;
    int64_t size;
    void (*fill)(LintraT&);
    const char* hex;
  } cases[] = {
      {"typed int", 0, -1, [](LintraT& w) { w.AddInt(1); }, "00 00000008 0000000000000001"},
      {"untyped", -1, 100, [](LintraT& w) { w.AddInt(7); }, "00000008 0000000000000007"},
      {"empty", 5, 0, [](LintraT& w) { w.AddInt(7), w.AddString("x"); }, "05"},
      {"no fields", 3, 10, [](LintraT&) {}, "03 00000000"},
      {"int32 float bool byte", 2, -1,
       [](LintraT& w) {
         w.AddInt32(-2), w.AddFloat(1.5), w.AddBool(true), w.AddBool(false), w.AddByte(0xAB);
       },
       "02 0000000F FFFFFFFE 3FF8000000000000 01 00 AB"},
      {"text and raw bytes", 1, -1,
       [](LintraT& w) {
         w.AddString("ab"), w.AddString(""), w.AddBytes(Bytes{9, 8});
       },
       "01 0000000C 00000002 6162 00000000 0908"},
      {"map of one bool", 0, -1,
       [](LintraT& w) {
         w.AddMap(MapT{{"a", MapValue(true)}});
       },
       "00 00000016 0000000000000001 00000001 61 0000000000000003 01"},
      {"empty map", 0, -1, [](LintraT& w) { w.AddMap(MapT{}); }, "00 00000008 0000000000000000"},
  };
  for (const auto& c : cases) {
    // The expected bytes show that a type of -1 writes no leading type byte, and that a size of 0
    // leaves the packet at its type byte whatever is added.
    LintraT w = LintraT::NewFlow(c.type, c.size);
    c.fill(w);
    EXPECT_EQ(Pack(w), Hex(c.hex)) << c.name;
  }
}

TEST(LintraReaderTest, ShortOrBadLengthsFailAtTheDocumentedPosition) {
  struct Case {
    const char* name;
    const char* hex;
    bool (*read)(LintraT&);
    int64_t offset_after;
  } cases[] = {
      {"empty text by single zero", "00000001 00",
       [](LintraT& r) {
         // A length of 1 over one zero byte reads as empty text, with both the length and the byte
         // consumed (offset 5).
         auto s = r.GetString();
         return s && s->empty();
       },
       5},
      {"text longer than the bytes", "00000005 616263", [](LintraT& r) { return !r.GetString(); },
       4},
      {"negative text length", "FFFFFFFF", [](LintraT& r) { return !r.GetString(); }, 4},
      {"three length bytes", "000000", [](LintraT& r) { return !r.GetString(); }, 0},
      {"int over 7 bytes", "00000000000000", [](LintraT& r) { return !r.GetInt(); }, 0},
      {"int32 over 3 bytes", "000000", [](LintraT& r) { return !r.GetInt32(); }, 0},
      {"int16 over 1 byte", "00", [](LintraT& r) { return !r.GetInt16(); }, 0},
      {"float over 7 bytes", "00000000000000", [](LintraT& r) { return !r.GetFloat(); }, 0},
      {"bool over nothing", "", [](LintraT& r) { return !r.GetBool(); }, 0},
      {"non-zero bool", "07", [](LintraT& r) { return r.GetBool() == true; }, 1},
      {"bytes past the end", "0102", [](LintraT& r) { return !r.GetBytes(3); }, 0},
      {"negative byte count", "0102", [](LintraT& r) { return !r.GetBytes(-1); }, 0},
      {"exact byte count", "0102",
       [](LintraT& r) {
         return r.GetBytes(2) == Bytes{1, 2};
       },
       2},
      {"int16 value", "FFFE", [](LintraT& r) { return r.GetInt16() == -2; }, 2},
  };
  // A failed read of a fixed-width value or of raw bytes leaves the offset where it was; a failed
  // text consumes its 4-byte length when that length was whole (offset 4), and not when it was
  // short (offset 0).
  for (const auto& c : cases) {
    Bytes b = Hex(c.hex);
    LintraT r(b);
    EXPECT_TRUE(c.read(r)) << c.name;
    EXPECT_EQ(r.Offset(), c.offset_after) << c.name;
  }
}

TEST(LintraMapTest, EveryTagRoundTrips) {
  MapT inner{{"deep", MapValue(int64_t{-5})}};
  MapT m{{"s", MapValue("text")},         {"i", MapValue(int64_t{-3})},  {"f", MapValue(2.25f)},
         {"b", MapValue(false)},          {"y", MapValue(uint8_t{200})}, {"m", MapValue(inner)},
         {"r", MapValue(Bytes{0, 1, 2})}, {"e", MapValue(Bytes{})}};
  LintraT w = LintraT::NewFlow(-1, -1);
  w.AddMap(m);
  // 99 after the map shows that GetMap stops exactly at the map's end.
  w.AddInt(99);
  Bytes pack = Pack(w);
  // Reading starts at 4, past the bytes GetPack puts before the first field.
  LintraT r(pack, 4);
  auto got = r.GetMap();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, m);
  EXPECT_EQ(r.GetInt(), 99);
}

// Builds a map body by hand: count, then (key, tag, raw value bytes) entries.
Bytes MapBytes(int64_t count, const std::vector<std::tuple<std::string, int64_t, Bytes>>& es) {
  LintraT w = LintraT::NewFlow(-1, -1);
  w.AddInt(count);
  for (const auto& [k, tag, raw] : es) {
    w.AddString(k);
    w.AddInt(tag);
    w.AddBytes(raw);
  }
  Bytes p = Pack(w);
  // Drops the first four bytes of the packet so the result starts at the count.
  return Bytes(p.begin() + 4, p.end());
}

TEST(LintraMapTest, ReaderRules) {
  const Bytes one = Hex("0000000000000001");
  const Bytes neg = Hex("FFFFFFFFFFFFFFFF");
  // An unknown tag drops its entry; the next key follows the tag directly.
  {
    // Tag 4 over one byte gives a uint8_t, and Remaining 0 shows that both entries were consumed.
    Bytes b = MapBytes(2, {{"x", 9, {}}, {"a", 4, {7}}});
    LintraT r(b);
    auto m = r.GetMap();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (MapT{{"a", MapValue(uint8_t{7})}}));
    EXPECT_EQ(r.Remaining(), 0);
  }
  // Count 0 and below give an empty map.
  for (int64_t count : {int64_t{0}, int64_t{-4}}) {
    Bytes b = MapBytes(count, {});
    LintraT r(b);
    auto m = r.GetMap();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->empty());
  }
  struct Fail {
    const char* name;
    Bytes bytes;
    int64_t offset_after;  // where the failing read stopped
  } fails[] = {
      {"count past the entries", MapBytes(3, {{"a", 3, {1}}}), 8 + 5 + 8 + 1},
      {"huge count", MapBytes(INT64_MAX, {}), 8},
      {"negative bytes length", MapBytes(1, {{"a", 6, neg}}), 8 + 5 + 8 + 8},
      {"bytes length past the end", MapBytes(1, {{"a", 6, one}}), 8 + 5 + 8 + 8},
      {"huge bytes length", MapBytes(1, {{"a", 6, Hex("7FFFFFFFFFFFFFFF")}}), 8 + 5 + 8 + 8},
      {"short value", MapBytes(1, {{"a", 1, {1, 2}}}), 8 + 5 + 8},
      {"missing tag", MapBytes(1, {{"a", 0, {}}}) /* tag present, text missing */, 8 + 5 + 8},
  };
  // Offsets add up the fields read before the failure: 8 for the count, 5 for the key "a", 8 for
  // the tag, then whatever of the value was read, such as its 8-byte length.
  for (auto& f : fails) {
    LintraT r(f.bytes);
    EXPECT_FALSE(r.GetMap()) << f.name;
    EXPECT_EQ(r.Offset(), f.offset_after) << f.name;
  }
}

TEST(LintraMapTest, NestingIsCapped) {
  auto nested = [](int depth) {
    MapT m;
    // Each pass wraps one more level, so nested(k) has k map levels and nested(1) is a single
    // empty map.
    for (int i = 1; i < depth; ++i) m = MapT{{"n", MapValue(std::move(m))}};
    return m;
  };
  for (int depth : {LintraT::kMaxMapDepth, LintraT::kMaxMapDepth + 1}) {
    LintraT w = LintraT::NewFlow(-1, -1);
    w.AddMap(nested(depth));
    Bytes p = Pack(w);
    LintraT r(p, 4);
    // The writer accepts either depth; only the reader refuses a map one level past kMaxMapDepth.
    EXPECT_EQ(r.GetMap().has_value(), depth <= LintraT::kMaxMapDepth) << depth;
  }
}

TEST(LintraWriterTest, GrowthKeepsPacketsIdentical) {
  // A 10-byte text into a 9-byte buffer (hint 4) needs 19 bytes: the buffer doubles that need.
  LintraT small = LintraT::NewFlow(1, 4);
  ASSERT_GE(small.BufLen(), 9);
  const int64_t before = small.BufLen();
  small.AddString("0123456789");
  // The exact doubling is checked only when the start buffer has the 9 bytes that hint 4 gave
  // here.
  if (before == 9) {
    EXPECT_EQ(small.BufLen(), 38);
  }
  // Many small fields over a tiny hint give the same bytes as one right-sized buffer.
  LintraT big = LintraT::NewFlow(1, 100000);
  big.AddString("0123456789");
  for (int i = 0; i < 5000; ++i) {
    small.AddInt(i), big.AddInt(i);
    small.AddString(std::string(static_cast<size_t>(i % 7), 'z'));
    big.AddString(std::string(static_cast<size_t>(i % 7), 'z'));
  }
  EXPECT_EQ(Pack(small), Pack(big));
  // The buffer stays under four times the bytes written plus 100, so growth does not run away.
  EXPECT_LT(small.BufLen(), 4 * (small.Offset() + 100));
}

// Every prefix of a valid packet reads the fields that fit whole and then fails cleanly.
TEST(LintraReaderTest, EveryTruncationFailsWithoutReadingPastTheEnd) {
  LintraT w = LintraT::NewFlow(-1, -1);
  w.AddInt(1), w.AddString("name"), w.AddInt32(3), w.AddFloat(0.5), w.AddBool(true);
  w.AddMap(MapT{{"k", MapValue(Bytes{1, 2, 3})}, {"n", MapValue(MapT{{"x", MapValue("y")}})}});
  Bytes full = Pack(w);
  // cut counts from the packet's start, so part drops the first four bytes, and cut = 4 gives an
  // empty reader.
  for (size_t cut = 4; cut <= full.size(); ++cut) {
    Bytes part(full.begin() + 4, full.begin() + static_cast<long>(cut));  // own allocation: ASan
    LintraT r(part);
    int fields = 0;
    // Each read is tried only after all earlier ones succeeded, so fields counts the leading
    // fields that fit whole; only the full packet reads all six.
    fields += r.GetInt().has_value();
    if (fields == 1) fields += r.GetString().has_value();
    if (fields == 2) fields += r.GetInt32().has_value();
    if (fields == 3) fields += r.GetFloat().has_value();
    if (fields == 4) fields += r.GetBool().has_value();
    if (fields == 5) fields += r.GetMap().has_value();
    EXPECT_EQ(fields == 6, cut == full.size()) << cut;
    // Failures must never move the offset past the bytes given.
    EXPECT_LE(r.Offset(), static_cast<int64_t>(part.size()));
  }
}

}  // namespace
}  // namespace korvald::lintra
