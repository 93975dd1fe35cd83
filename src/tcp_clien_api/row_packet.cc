#include "tcp_clien_api/row_packet.h"

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "tamv-convert/value.h"

namespace korvald::tcp_clien_api {

int64_t RowPacketBaseId(std::span<const uint8_t> payload) { return util::GetI64(payload.data()); }

std::optional<RowRecordT> CutRecord(std::span<const uint8_t> payload, size_t& offset,
                                    BlobLen rule) {
  // Every length below is at most 4 + 2^31 - 1 plus small constants: 64-bit sums cannot wrap.
  const uint64_t left = payload.size() - offset;
  if (left < kRecordFixed) return std::nullopt;
  const uint8_t* p = payload.data() + offset;
  RowRecordT rec{.series = util::GetI64(p),
                 .cls = p[8],
                 .time = util::GetI64(p + 9),
                 .value = {},
                 .q = std::span<const uint8_t, 4>(p, 4)};
  uint64_t value_at = 17;
  uint64_t value_size = 0;
  if (rec.cls == kSimpleClass) {
    value_size = kSimpleValueSize;
  } else if (rec.cls == kBlobClass) {
    if (left < kRecordFixed + kBlobLenSize) return std::nullopt;
    const int32_t n = util::GetI32(p + 17);
    if (n < 0 || (n == 0 && rule == BlobLen::kPositive)) return std::nullopt;
    value_at += kBlobLenSize;
    value_size = static_cast<uint64_t>(n);
  }
  const uint64_t total = value_at + value_size + 4;
  if (total > left) return std::nullopt;
  rec.value = std::span<const uint8_t>(p + value_at, static_cast<size_t>(value_size));
  rec.q = std::span<const uint8_t, 4>(p + value_at + value_size, 4);
  offset += static_cast<size_t>(total);
  return rec;
}

cust_error::Status StoreRecord(velkorn::Velkorn& db, const RowRecordT& rec) {
  tamv_types::Value value = tamv_types::Bytes(rec.value.begin(), rec.value.end());
  auto r = db.Add(rec.series, rec.time, value, rec.q);
  if (!r) return cust_error::Fail(r.error());
  return {};
}

namespace {

// At most `most` records of `payload` from `offset` on as engine batch rows (values and quality
// bytes point into it), up to the first broken one; false when one broke.
bool CutRows(std::span<const uint8_t> payload, BlobLen rule, size_t& offset, size_t most,
             std::vector<velkorn::Velkorn::BatchRowT>& rows) {
  // A record takes at least kRecordFixed bytes: a bound, not a guess.
  rows.reserve(std::min(most, (payload.size() - std::min(payload.size(), offset)) / kRecordFixed));
  while (offset < payload.size() && rows.size() < most) {
    auto rec = CutRecord(payload, offset, rule);
    if (!rec) return false;
    velkorn::Velkorn::BatchRowT& row = rows.emplace_back();
    row.id = rec->series;
    row.time = rec->time;
    row.value = nullptr;  // the engine takes the bytes as received
    row.q = rec->q.data();
    row.bytes = rec->value;
  }
  return true;
}

// Every row refused as the engine would refuse it once closed, until `stored` says stop; how many
// were refused.
size_t RefuseAll(size_t rows, const std::function<bool(const cust_error::Status&)>& stored) {
  const cust_error::Status closed = cust_error::Fail(cust_error::BaseNotOpened);
  for (size_t k = 0; k < rows; ++k) {
    if (!stored(closed)) return k + 1;
  }
  return rows;
}

}  // namespace

bool StorePacket(velkorn::Velkorn* db, std::span<const uint8_t> payload, BlobLen rule,
                 const std::function<bool(const cust_error::Status&)>& stored) {
  std::vector<velkorn::Velkorn::BatchRowT> rows;
  size_t offset = kRowPacketHead;
  bool whole = true;
  while (whole && offset < payload.size()) {
    rows.clear();
    whole = CutRows(payload, rule, offset, PacketBatchT::kChunk, rows);
    const size_t taken = db ? db->AddRows(rows, stored) : RefuseAll(rows.size(), stored);
    if (taken < rows.size()) break;  // `stored` said stop
  }
  return whole;
}

PacketBatchT::PacketBatchT(std::vector<uint8_t> payload, BlobLen rule)
    : payload_(std::move(payload)), rule_(rule), offset_(kRowPacketHead) {}

bool PacketBatchT::CutChunk() {
  rows_.clear();
  next_ = 0;
  if (whole_ && offset_ < payload_.size())
    whole_ = CutRows(payload_, rule_, offset_, kChunk, rows_);
  return !rows_.empty();
}

bool PacketBatchT::Store(velkorn::Velkorn* db, bool noWait) {
  const std::function<bool(const cust_error::Status&)> stored =
      [this](const cust_error::Status& st) {
        if (st) return true;
        refused_ = st;
        return false;
      };
  while (refused_) {
    if (next_ == rows_.size() && !CutChunk()) return true;  // every record taken
    const std::span<const velkorn::Velkorn::BatchRowT> left = std::span(rows_).subspan(next_);
    stop_ = velkorn::Velkorn::AddStop::kNone;
    next_ += db ? db->AddRows(left, stored, noWait, &stop_) : RefuseAll(left.size(), stored);
    if (next_ < rows_.size() && refused_) return false;  // a no-wait call stopped early
  }
  return true;
}

}  // namespace korvald::tcp_clien_api
