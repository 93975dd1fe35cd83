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

// The records of `payload` as engine batch rows (values and quality bytes point into it), up to
// the first broken one; false when one broke.
bool CutRows(std::span<const uint8_t> payload, BlobLen rule,
             std::vector<velkorn::Velkorn::BatchRowT>& rows) {
  size_t offset = kRowPacketHead;
  // A record takes at least kRecordFixed bytes: a bound, not a guess.
  rows.reserve((payload.size() - std::min(payload.size(), offset)) / kRecordFixed);
  while (offset < payload.size()) {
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

// Every row refused as the engine would refuse it once closed, until `stored` says stop.
void RefuseAll(size_t rows, const std::function<bool(const cust_error::Status&)>& stored) {
  const cust_error::Status closed = cust_error::Fail(cust_error::BaseNotOpened);
  for (size_t k = 0; k < rows; ++k) {
    if (!stored(closed)) break;
  }
}

}  // namespace

bool StorePacket(velkorn::Velkorn* db, std::span<const uint8_t> payload, BlobLen rule,
                 const std::function<bool(const cust_error::Status&)>& stored) {
  std::vector<velkorn::Velkorn::BatchRowT> rows;
  const bool whole = CutRows(payload, rule, rows);
  if (db) {
    db->AddRows(rows, stored);
  } else {
    RefuseAll(rows.size(), stored);
  }
  return whole;
}

PacketBatchT::PacketBatchT(std::vector<uint8_t> payload, BlobLen rule)
    : payload_(std::move(payload)) {
  whole_ = CutRows(payload_, rule, rows_);
}

bool PacketBatchT::Store(velkorn::Velkorn* db, bool noWait) {
  if (next_ < rows_.size() && refused_) {
    const std::function<bool(const cust_error::Status&)> stored =
        [this](const cust_error::Status& st) {
          if (st) return true;
          refused_ = st;
          return false;
        };
    if (db) {
      next_ += db->AddRows(std::span(rows_).subspan(next_), stored, noWait);
    } else {
      RefuseAll(rows_.size() - next_, stored);
      next_ = rows_.size();
    }
  }
  return next_ >= rows_.size() || !refused_;
}

}  // namespace korvald::tcp_clien_api
