// The rows a read returns: RecT (one row: time, typed value, quality bytes), RecWitchCP (the rows
// of a range read with the record pointers at both ends), the process-wide pool of row lists, and
// the JSON form of a row and of a range result.
//
// JSON of a row: a text value is written as {"Time":1,"Value":"on","Q":192} (JSON escaping with
// "<", ">", "&" as \u003c, \u003e, \u0026); any other value as {"Time":5,"Value":[1,2],"Q": 192}
// (one blank after "Q":). Byte strings and the 8 raw value bytes are lists of decimal bytes;
// floating-point numbers use the shortest text that reads back to the same value, in exponent form
// (at least two exponent digits) when the decimal exponent is below -4 or at least 6; NaN and the
// infinities are "NaN", "+Inf", "-Inf". Q is the 4 quality bytes as a big-endian unsigned number.
// A range result is {"Recs":[...]|null,"StartCP":"..","EndCP":"..","HasContinuation":b} with the
// rows' blanks outside strings removed; a row whose value text is not JSON fails the whole write.
// Thread-safety: value types; the pool is safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cust_error/error.h"

namespace korvald::velkorn {

// A typed value: none, boolean, signed or unsigned integer, 32- or 64-bit float, text, byte string
// (blob values without a converter), or the 8 stored value bytes (simple values without one).
using Bytes = std::vector<uint8_t>;
using Raw8 = std::array<uint8_t, 8>;
using ValueT =
    std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, Bytes, Raw8>;

struct RecT {
  int64_t Time = 0;
  ValueT Value;
  std::array<uint8_t, 4> Q{};

  // The row's JSON text (the forms above, one blank after "Q": for non-text values).
  cust_error::Result<std::string> ToJSON() const;
};

struct RecWitchCP {
  std::optional<std::vector<RecT>> Recs;  // none: no row list
  std::string StartCP;
  std::string EndCP;
  bool HasContinuation = false;

  cust_error::Result<std::string> ToJSON() const;
};

// A row list from the pool, or a new one with room for `size` rows.
std::vector<RecT> NewRecs(size_t size);
// Gives a list back to the pool (its length becomes 0).
void PutRecs(std::vector<RecT>&& recs);

// The shortest round-trip text of a float of its width, in the row form described above.
std::string FormatFloat(double v, bool is32);

}  // namespace korvald::velkorn
