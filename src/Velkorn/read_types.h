// The values a read is asked with and answers in, beside the rows of rec.h: the series as a
// request resolved it, the direction codes and the row limit of the pointer reads, the caller's
// cancellation, the decoder of stored values, the result of a read in the stored row form, the map
// of an aggregate read, and the conversions between row values and typed values.
// Thread-safety: value types.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "Velkorn/rec.h"
#include "Velkorn/record_pointer.h"
#include "cust_error/error.h"
#include "tamv-convert/convert.h"

namespace korvald::velkorn {

// The engine's own objects of a series (block_index.h, row_block.h).
struct BlockIndexT;
struct RowBlockT;

// A series as a read request looks it up once (Velkorn::FindSeries) and hands it to each read it
// makes: the catalogue fields the reads use, and the series' index and last block as their maps
// held them then (none when the base has none). A read starts from these; a walk that finds the
// chain moved under it goes on from the index looked up again (chain_walk.h), and a point read
// from the last block looked up again.
struct ReadSeriesT {
  int64_t id = 0;
  bool known = false;  // the catalogue holds the series; the three fields below are its
  int64_t type = 0;
  uint8_t cls = 0;
  int64_t viewTimeMod = 0;
  std::shared_ptr<BlockIndexT> index;
  std::shared_ptr<RowBlockT> last;
};

// The refusal of a dpi that no read takes (a negative one).
cust_error::Error InvalidDpi();

// Directions of the pointer reads (client codes).
inline constexpr int toMax = 1;  // towards later times
inline constexpr int toMin = 2;  // towards earlier times
// The most rows one pointer read returns.
inline constexpr int64_t GetRangeLimitSimple = 10000;

// The decoder of the series type, or none (rows then carry their stored bytes).
using Converter = tamv_types::Decoder;
using ReadClock = std::chrono::steady_clock;

// The caller's cancellation: a stop request and an outer deadline (none by default). The query
// time-out counts from `started` when the caller has read the clock already (its request's start),
// else from the read's own start. Whether the read may wait is the thread's no-wait scope
// (Util/no_wait.h).
struct ReadCancel {
  std::stop_token stop;
  ReadClock::time_point deadline = ReadClock::time_point::max();
  ReadClock::time_point started{};
};

// A plain read of a simple series with its rows in their stored 20-byte form (time, value,
// quality) in the first rows x 20 bytes of the caller's buffer (read_window.h). `served` false: the
// walk met a blob chain and left the read to the general form.
struct StoredRangeT {
  bool served = true;
  PointerTextT StartCP;  // the pointer texts as the general form has them (empty: none)
  PointerTextT EndCP;
  bool HasContinuation = false;
  int64_t rows = 0;  // rows at the start of the caller's buffer
};

// A decoded typed value in the row form of the reads.
ValueT FromTyped(tamv_types::Value v);
// The numeric and boolean kinds of a row value, for the typed comparisons; every other kind is
// none (texts and byte strings never compare).
tamv_types::Value ToTyped(const ValueT& v);
// A row in its stored 20-byte form as a plain read returns it (the 8 stored value bytes).
RecT StoredRec(const uint8_t* row);

namespace math_select {
// The named results of an aggregate read (range_for_math.h).
using MathValue = tamv_types::Value;
using MathMap = std::map<std::string, MathValue>;
}  // namespace math_select

}  // namespace korvald::velkorn
