// The replies of the read commands: one row, the range reply and the aggregate map.
//
// Wire form (field-stream fields, big-endian):
//   row          I time | V value | Q 4 quality bytes
//                V: simple series: the 8 value bytes; blob series: a 4-byte length n, n bytes
//   range reply  S StartCP | S EndCP | B HasContinuation (1/0) | I n | n rows, ascending time
//   aggregates   one map field; "min"/"max" of the narrower integer kinds are widened: signed
//                and 16/32-bit unsigned to Int, 8-bit unsigned to Byte, 64-bit unsigned to Int
//                holding the same 64 bits; a result without a value (no numeric start value)
//                is left out.
//
// Values leave as the engine stores them. A decoded value (a thinned read) goes back to its
// 8-byte stored form through the base's converter; a one-character text (a CHAR series) becomes
// its byte in the low-order position. A simple row whose value has no 8-byte form, or a blob row
// that is not a byte string or text, is DataBadValueFormat: a reply never carries a value the
// client would mis-frame.
//
// A range reply is never larger than the largest payload the framing can announce
// (MaxReplyPayload). Rows beyond it are cut in reading order (forward: the later ones; backward:
// the earlier ones); the reply then ends with HasContinuation set and the pointer of the first
// row it left out in the position a client continues from (EndCP forward, StartCP backward).
//
// Thread-safety: pure functions; the payload cap is a process-wide setting for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "Velkorn/read_types.h"
#include "Velkorn/rec.h"
#include "Velkorn/series_types.h"
#include "cust_error/error.h"
#include "lintra/lintra.h"
#include "tamv-convert/convert.h"

namespace korvald::tcp_clien_api {

// The largest payload length a reply can announce: the length field's top bit is clear.
inline constexpr int64_t kMaxReplyPayload = 2147483647;
// The longest record-pointer text (CRC, two length-prefixed fields, a row; signs included).
inline constexpr int64_t kMaxPointerText = 64;

int64_t MaxReplyPayload();
// Lowers the cap so that tests can reach it with a few rows; 0 restores kMaxReplyPayload.
void TEST_SetMaxReplyPayload(int64_t bytes);

// The bytes a row's value takes in a reply (its length field included for a blob series).
int64_t ValueWireSize(const velkorn::ValueT& v, uint8_t cls);
// Appends one row (I time, V value, Q quality).
cust_error::Status AppendRow(lintra::LintraT& w, const velkorn::RecT& rec, uint8_t cls,
                             const tamv_types::ConvertT& conv);

struct RangeReplyOptions {
  uint8_t cls = velkorn::SimpleClass;
  int direction = velkorn::toMax;
  // Tested before each row, or each run of up to 256 rows of stored bytes: once passed, the
  // reply fails with the deadline error.
  velkorn::ReadClock::time_point deadline = velkorn::ReadClock::time_point::max();
};

// The pointer text of the row of a series at `time` (the engine's GetCP).
using PointerOfRow = std::function<cust_error::Result<std::string>(int64_t time)>;

// The data packet of a range result. `res` keeps its rows.
cust_error::Result<lintra::LintraT> BuildRangeReply(const velkorn::RecWitchCP& res,
                                                    const RangeReplyOptions& opts,
                                                    const tamv_types::ConvertT& conv,
                                                    const PointerOfRow& pointer_of);

// The data packet of a plain read of a simple series whose `rows` are in their stored 20-byte
// form (velkorn::GetRangeDirectionStored): the bytes BuildRangeReply gives for the same result
// with no deadline, the stored rows copied as they are.
cust_error::Result<lintra::LintraT> BuildStoredRangeReply(const velkorn::StoredRangeT& res,
                                                          std::span<const uint8_t> rows,
                                                          int direction,
                                                          const tamv_types::ConvertT& conv,
                                                          const PointerOfRow& pointer_of);

// The data packet of a single-row reply.
cust_error::Result<lintra::LintraT> BuildRowReply(const velkorn::RecT& rec, uint8_t cls,
                                                  const tamv_types::ConvertT& conv);

// The aggregate results in the map form above, added as one map field (the bytes
// lintra::LintraT::AddMap writes for that map, without the map being built).
void AddMathMap(lintra::LintraT& w, const velkorn::math_select::MathMap& m);

}  // namespace korvald::tcp_clien_api
