// MapT and MapValue: the key-to-value maps that a field stream carries (LintraT::AddMap/GetMap).
//
// Wire form of a map: an 8-byte entry count, then per entry the key as a text field (4-byte length
// and bytes), an 8-byte tag and the value. Tags (persisted in packets and files: never renumber):
//   0 String  a text field          4 Byte   one byte (unsigned 8-bit)
//   1 Int     8-byte signed integer 5 Map    a nested map in this same form
//   2 Float   8-byte IEEE 754       6 Bytes  an 8-byte length, then that many raw bytes
//   3 Bool    one byte, 1 or 0 (any non-zero byte reads as true)
// A reader skips an entry whose tag is outside 0..6 without reading a value.
//
// Thread-safety: plain values; distinct objects are independent, a shared const object is safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvald::lintra {

enum class MapTag : int64_t {
  String = 0,
  Int = 1,
  Float = 2,
  Bool = 3,
  Byte = 4,
  Map = 5,
  Bytes = 6,
};

struct MapValue;
using MapT = std::map<std::string, MapValue, std::less<>>;

// One value of a map. The alternatives are the kinds of the tag table, in tag order, so that
// `v.index()` is the tag.
struct MapValue {
  using Variant =
      std::variant<std::string, int64_t, double, bool, uint8_t, MapT, std::vector<uint8_t>>;

  MapValue() = default;
  MapValue(std::string s) : v(std::move(s)) {}           // NOLINT(google-explicit-constructor)
  MapValue(const char* s) : v(std::string(s)) {}         // NOLINT
  MapValue(int64_t i) : v(i) {}                          // NOLINT
  MapValue(double d) : v(d) {}                           // NOLINT
  MapValue(float f) : v(static_cast<double>(f)) {}       // NOLINT: widened on the wire
  MapValue(bool b) : v(b) {}                             // NOLINT
  MapValue(uint8_t b) : v(b) {}                          // NOLINT
  MapValue(MapT m) : v(std::move(m)) {}                  // NOLINT
  MapValue(std::vector<uint8_t> b) : v(std::move(b)) {}  // NOLINT

  MapTag tag() const { return static_cast<MapTag>(v.index()); }
  bool operator==(const MapValue& o) const { return v == o.v; }

  Variant v;
};

}  // namespace korvald::lintra
