/*
 * Encodes read results as reply packets: one row, a range of rows, or an aggregate map. AppendRow
 * writes each row, in the blob or the 8-byte simple value form according to the series class.
 * BuildRangeReply first sizes the whole reply with RowWireSize. When the reply would pass
 * MaxReplyPayload, it cuts rows in reading order and asks the caller's PointerOfRow for the
 * pointer of the first row left out, then writes the header and the rows. BuildStoredRangeReply
 * copies stored 20-byte rows as they are and falls back to BuildRangeReply only over the cap. The
 * cap is a process-wide atomic, and the staging buffer is per thread.
 */
#include "tcp_clien_api/read_reply.h"

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/logger/logger.h"
#include "cust_error/catalogue.h"
#include "lintra/map_value.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
using lintra::LintraT;
using velkorn::RecT;
using velkorn::ValueT;

namespace {

// Holds the test override of the payload cap; zero or a negative value means no override, so
// MaxReplyPayload returns kMaxReplyPayload.
std::atomic<int64_t> g_max_payload{0};

// Time, quality and, for a simple row, the value.
constexpr int64_t kRowFixed = 8 + 4;
// StartCP and EndCP length fields, the continuation byte, the row count.
constexpr int64_t kRangeFixed = 4 + 4 + 1 + 8;

// Views the string's characters as bytes without copying, so the span is only usable while `s`
// lives unchanged.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The 8-byte form of a simple row's value.
Status AppendSimpleValue(LintraT& w, const ValueT& v, const tamv_types::ConvertT& conv) {
  // A Raw8 value is written as it is, with no conversion through the converter.
  if (const auto* raw = std::get_if<velkorn::Raw8>(&v)) {
    w.AddBytes(*raw);
    return {};
  }
  if (const auto* b = std::get_if<velkorn::Bytes>(&v)) {
    // A Bytes value must already be exactly kValSize long; any other length would break the fixed
    // row size the reply sizing assumes.
    if (b->size() != tamv_types::kValSize) return Fail(cust_error::DataBadValueFormat);
    w.AddBytes(*b);
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    // A decoded CHAR: its byte is the low-order byte of the stored form.
    if (s->size() > 1) return Fail(cust_error::DataBadValueFormat);
    // An empty text stands for byte 0; for example "A" is widened to the integer 0x41 and written
    // in the converter's 8-byte integer form.
    const uint8_t c = s->empty() ? 0 : static_cast<uint8_t>((*s)[0]);
    w.AddBytes(conv.Int64ToBinSlice(c));
    return {};
  }
  // Any other alternative goes to its typed form and back to binary through the base's converter;
  // a conversion error is passed up unchanged, and a result of the wrong length is rejected.
  auto bytes = conv.ValToBinary(velkorn::ToTyped(v));
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() != tamv_types::kValSize) return Fail(cust_error::DataBadValueFormat);
  w.AddBytes(bytes->span());
  return {};
}

// Writes a blob value as a 4-byte length followed by its bytes; only Bytes or text values are
// accepted.
Status AppendBlobValue(LintraT& w, const ValueT& v) {
  std::span<const uint8_t> bytes;
  if (const auto* b = std::get_if<velkorn::Bytes>(&v)) {
    bytes = *b;
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    bytes = AsBytes(*s);
  } else {
    return Fail(cust_error::DataBadValueFormat);
  }
  // The length must fit the signed 32-bit length field written next.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return Fail(cust_error::DataBadValueFormat);
  }
  w.AddInt32(static_cast<int32_t>(bytes.size()));
  w.AddBytes(bytes);
  return {};
}

// A simple row on the wire: time, the 8 value bytes, quality.
constexpr size_t kSimpleRowWire = 8 + 8 + 4;
// Rows staged at once (and rows between two deadline checks).
constexpr size_t kStagedRun = 256;

// One buffer per thread, reused by every staged run so that runs do not allocate anew; each run
// overwrites what the previous one left.
std::vector<uint8_t>& StageBuffer() {
  thread_local std::vector<uint8_t> buf;
  return buf;
}

// For example, a simple row takes 12 + 8 = 20 bytes, and a blob row with 100 value bytes takes 12
// + 4 + 100 = 116.
int64_t RowWireSize(const RecT& r, uint8_t cls) { return kRowFixed + ValueWireSize(r.Value, cls); }

// Only the text's bytes are counted here; the two 4-byte length fields are already inside
// kRangeFixed.
int64_t TextWireSize(std::string_view s) { return static_cast<int64_t>(s.size()); }

}  // namespace

int64_t MaxReplyPayload() {
  const int64_t v = g_max_payload.load(std::memory_order_relaxed);
  // Without a positive override the default cap applies, so TEST_SetMaxReplyPayload(0) restores
  // it.
  return v > 0 ? v : kMaxReplyPayload;
}

void TEST_SetMaxReplyPayload(int64_t bytes) {
  g_max_payload.store(bytes, std::memory_order_relaxed);
}

// A simple series always takes kValSize bytes, whatever alternative the value holds. A blob series
// takes a 4-byte length plus the bytes of a Bytes or text value; any other alternative counts as
// the length field alone.
int64_t ValueWireSize(const ValueT& v, uint8_t cls) {
  if (cls != velkorn::BlobClass) return static_cast<int64_t>(tamv_types::kValSize);
  if (const auto* b = std::get_if<velkorn::Bytes>(&v)) return 4 + static_cast<int64_t>(b->size());
  if (const auto* s = std::get_if<std::string>(&v)) return 4 + static_cast<int64_t>(s->size());
  return 4;
}

// Writes the time first, so a failed value leaves a partly written row; both callers shown return
// the error and drop the writer.
Status AppendRow(LintraT& w, const RecT& rec, uint8_t cls, const tamv_types::ConvertT& conv) {
  w.AddInt64(rec.Time);
  Status st = cls == velkorn::BlobClass ? AppendBlobValue(w, rec.Value)
                                        : AppendSimpleValue(w, rec.Value, conv);
  if (!st) return st;
  w.AddBytes(rec.Q);
  return {};
}

Result<LintraT> BuildRangeReply(const velkorn::RecWitchCP& res, const RangeReplyOptions& opts,
                                const tamv_types::ConvertT& conv, const PointerOfRow& pointer_of) {
  static const std::vector<RecT> kNoRows;
  // A result without a row vector is treated as zero rows.
  const std::vector<RecT>& rows = res.Recs ? *res.Recs : kNoRows;
  const int64_t cap = MaxReplyPayload();
  // A backward read keeps rows from the newest end of the vector when it has to cut.
  const bool backward = opts.direction == velkorn::toMin;

  int64_t rows_size = 0;
  // The first pass sizes every row, so the cut can be decided before anything is written.
  for (const RecT& r : rows) rows_size += RowWireSize(r, opts.cls);
  std::string start_cp = res.StartCP;
  std::string end_cp = res.EndCP;
  bool cont = res.HasContinuation;
  size_t first = 0, count = rows.size();  // the rows sent: [first, first + count)

  // Rows are cut only when the full reply exceeds the cap. The budget reserves kMaxPointerText for
  // the pointer text to be replaced, because its real length is known only after pointer_of runs.
  if (kRangeFixed + TextWireSize(start_cp) + TextWireSize(end_cp) + rows_size > cap) {
    // Keep rows in reading order while they fit beside the pointer texts; the row after the
    // last kept one names where the client goes on.
    const std::string& kept_cp = backward ? end_cp : start_cp;
    // For example, forward, 20-byte rows, an empty kept pointer text: `used` starts at 17 + 0 + 64
    // = 81. With cap 100 the first row makes 101, so nothing fits and the reply fails. With cap
    // 150 three rows fit (141), and the fourth row's pointer becomes EndCP.
    int64_t used = kRangeFixed + TextWireSize(kept_cp) + kMaxPointerText;
    size_t kept = 0;
    while (kept < rows.size()) {
      const RecT& r = backward ? rows[rows.size() - 1 - kept] : rows[kept];
      const int64_t sz = RowWireSize(r, opts.cls);
      if (used + sz > cap) break;
      used += sz;
      ++kept;
    }
    if (kept == 0) return Fail(Error::Plain("row too large for a reply"));
    // The first row left out in reading order; its time is turned into the pointer the client
    // continues from.
    const RecT& next = backward ? rows[rows.size() - 1 - kept] : rows[kept];
    auto cp = pointer_of(next.Time);
    if (!cp) return Fail(cp.error());
    (backward ? start_cp : end_cp) = std::move(*cp);
    cont = true;
    count = kept;
    // Backward keeps the tail of the vector, so the rows sent stay in ascending time order.
    first = backward ? rows.size() - kept : 0;
    // Recovers the exact byte count of the kept rows by taking the reserved overheads back out of
    // `used`.
    rows_size = used - kRangeFixed - TextWireSize(kept_cp) - kMaxPointerText;
  }

  // Recomputed with the real pointer text, so the payload length given to the writer matches the
  // bytes added below.
  const int64_t size = kRangeFixed + TextWireSize(start_cp) + TextWireSize(end_cp) + rows_size;
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), size);
  w.AddString(start_cp);
  w.AddString(end_cp);
  w.AddByte(cont ? 1 : 0);
  w.AddInt64(static_cast<int64_t>(count));
  // Checked before each row, or each staged run, so a long reply stops with Error::Deadline once
  // the deadline passes.
  auto deadline_passed = [&]() -> Status {
    if (velkorn::ReadClock::now() < opts.deadline) return {};
    Error e = Error::Deadline();
    LOG_DEBUG(e.Message());
    return Fail(std::move(e));
  };
  // Rows that carry their stored bytes (plain reads of simple series) go out in runs, each
  // staged in the row form and added at once; any other row takes AppendRow.
  std::vector<uint8_t>& stage = StageBuffer();
  size_t i = first;
  const size_t end = first + count;
  while (i < end) {
    if (auto st = deadline_passed(); !st) return Fail(st.error());
    // Fast path: simple-series rows holding Raw8 are laid out in the staging buffer in runs of up
    // to kStagedRun rows and added with one AddBytes per run.
    if (opts.cls == velkorn::SimpleClass && std::holds_alternative<velkorn::Raw8>(rows[i].Value)) {
      const size_t run_end = std::min(end, i + kStagedRun);
      stage.resize((run_end - i) * kSimpleRowWire);
      uint8_t* p = stage.data();
      size_t k = i;
      for (; k < run_end; ++k) {
        const auto* raw = std::get_if<velkorn::Raw8>(&rows[k].Value);
        // A row holding any other alternative ends the run early; the outer loop then writes it
        // through AppendRow.
        if (!raw) break;
        // Each staged row is the time (8 bytes), the value (8) and the quality (4), laid out as
        // kSimpleRowWire.
        util::PutI64(p, rows[k].Time);
        std::memcpy(p + 8, raw->data(), raw->size());
        std::memcpy(p + 16, rows[k].Q.data(), rows[k].Q.size());
        p += kSimpleRowWire;
      }
      // Only the k - i rows actually staged are added.
      w.AddBytes(std::span<const uint8_t>(stage.data(), (k - i) * kSimpleRowWire));
      i = k;
      continue;
    }
    if (auto st = AppendRow(w, rows[i], opts.cls, conv); !st) return Fail(st.error());
    ++i;
  }
  return w;
}

Result<LintraT> BuildStoredRangeReply(const velkorn::StoredRangeT& res,
                                      std::span<const uint8_t> rows, int direction,
                                      const tamv_types::ConvertT& conv,
                                      const PointerOfRow& pointer_of) {
  const std::string_view start_cp = res.StartCP.view(), end_cp = res.EndCP.view();
  const int64_t size = kRangeFixed + TextWireSize(start_cp) + TextWireSize(end_cp) +
                       static_cast<int64_t>(rows.size());
  // Over the cap, the stored rows are turned into records and passed to BuildRangeReply, so the
  // cut follows the same rules and uses the same pointer callback.
  if (size > MaxReplyPayload()) {
    // Cut as the general form cuts.
    velkorn::RecWitchCP general;
    general.StartCP = start_cp;
    general.EndCP = end_cp;
    general.HasContinuation = res.HasContinuation;
    general.Recs.emplace();
    general.Recs->reserve(rows.size() / kSimpleRowWire);
    // The loop reads whole 20-byte rows only.
    for (size_t at = 0; at + kSimpleRowWire <= rows.size(); at += kSimpleRowWire) {
      general.Recs->push_back(velkorn::StoredRec(rows.data() + at));
    }
    RangeReplyOptions opts;
    opts.cls = velkorn::SimpleClass;
    opts.direction = direction;
    return BuildRangeReply(general, opts, conv, pointer_of);
  }
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), size);
  w.AddString(start_cp);
  w.AddString(end_cp);
  w.AddByte(res.HasContinuation ? 1 : 0);
  // Within the cap, the row count is the byte length divided by the 20-byte row size, and the
  // stored bytes are copied unexamined, with no deadline check.
  w.AddInt64(static_cast<int64_t>(rows.size() / kSimpleRowWire));
  w.AddBytes(rows);
  return w;
}

Result<LintraT> BuildRowReply(const RecT& rec, uint8_t cls, const tamv_types::ConvertT& conv) {
  // The payload is this one row alone, sized beforehand by RowWireSize.
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), RowWireSize(rec, cls));
  if (auto st = AppendRow(w, rec, cls, conv); !st) return Fail(st.error());
  return w;
}

namespace {

// A result without a value and a complex number have no map form.
template <typename X>
constexpr bool kHasMapForm =
    !std::is_same_v<X, std::monostate> && !std::is_same_v<X, std::complex<float>> &&
    !std::is_same_v<X, std::complex<double>>;

// One entry as the map codec writes it (lintra/map_value.h): key, tag, value.
void AddMathEntry(LintraT& w, const std::string& key, const velkorn::math_select::MathValue& v) {
  // Alternatives without a map form write nothing at all, which is why AddMathMap counts entries
  // with the same predicate.
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (kHasMapForm<X>) {
          auto tag = [&](lintra::MapTag t) {
            w.AddString(key);
            w.AddInt64(static_cast<int64_t>(t));
          };
          if constexpr (std::is_same_v<X, bool>) {
            tag(lintra::MapTag::Bool);
            w.AddBool(x);
          } else if constexpr (std::is_same_v<X, uint8_t>) {
            tag(lintra::MapTag::Byte);
            w.AddByte(x);
          } else if constexpr (std::is_integral_v<X>) {
            // Every other integer kind fits a signed 64-bit field (the 64-bit unsigned one as
            // its bit pattern).
            tag(lintra::MapTag::Int);
            // For example, a 64-bit unsigned value of 2^64-1 is written as the int64 -1.
            w.AddInt64(static_cast<int64_t>(x));
          } else if constexpr (std::is_same_v<X, float> || std::is_same_v<X, double>) {
            tag(lintra::MapTag::Float);
            w.AddFloat(static_cast<double>(x));
          } else if constexpr (std::is_same_v<X, std::string>) {
            tag(lintra::MapTag::String);
            w.AddString(x);
          } else {
            // A byte string, or the 8 stored value bytes.
            tag(lintra::MapTag::Bytes);
            // A byte-string entry carries a 64-bit length, then its bytes.
            w.AddInt64(static_cast<int64_t>(x.size()));
            w.AddBytes(std::span<const uint8_t>(x.data(), x.size()));
          }
        }
      },
      v);
}

}  // namespace

void AddMathMap(LintraT& w, const velkorn::math_select::MathMap& m) {
  int64_t n = 0;
  for (const auto& kv : m) {
    // The count written must equal the entries AddMathEntry actually writes, so skipped
    // alternatives are not counted; m.size() could be larger.
    n += std::visit([](const auto& x) { return kHasMapForm<std::decay_t<decltype(x)>> ? 1 : 0; },
                    kv.second);
  }
  w.AddInt64(n);
  for (const auto& kv : m) AddMathEntry(w, kv.first, kv.second);
}

}  // namespace korvald::tcp_clien_api
