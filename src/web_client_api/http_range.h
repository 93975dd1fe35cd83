// The part of a representation of `size` bytes that a Range field asks for ("bytes=0-99",
// "bytes=500-", "bytes=-20", a comma-separated list of these; the unit in any letter case).
//
//   kWhole:          no range to honour: the field is absent, not understood (another unit, a
//                    last position before the first, anything but digits), or names more than
//                    one satisfiable range; the whole representation is sent (200).
//   kPart:           exactly one satisfiable range, clamped to the representation (206 with
//                    "Content-Range: bytes <first>-<last>/<size>").
//   kUnsatisfiable:  no range starts inside the representation (416 with
//                    "Content-Range: bytes */<size>").
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvald::web_client_api {

struct RangeAnswerT {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  uint64_t first = 0;  // kPart: the first and the last byte sent, inclusive
  uint64_t last = 0;
};

RangeAnswerT SelectRange(std::string_view field, uint64_t size);

}  // namespace korvald::web_client_api
