#include "tcp_clien_api/row_packet.h"

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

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

PacketBatchT::PacketBatchT(std::vector<uint8_t> payload, BlobLen rule, Refused refused)
    : owned_(std::move(payload)), payload_(owned_), rule_(rule), refused_(std::move(refused)) {}

PacketBatchT::PacketBatchT(std::span<const uint8_t> payload, BlobLen rule, Refused refused)
    : payload_(payload), rule_(rule), refused_(std::move(refused)) {}

bool PacketBatchT::CutChunk() {
  rows_.clear();
  next_ = 0;
  if (whole_ && offset_ < payload_.size())
    whole_ = CutRows(payload_, rule_, offset_, kChunk, rows_);
  return !rows_.empty();
}

bool PacketBatchT::Store(velkorn::Velkorn* db) {
  if (!stored_) {
    stored_ = [this](const cust_error::Status& st) {
      if (st) return true;
      if (first_refusal_) first_refusal_ = st;
      if (refused_(st)) return true;
      ended_ = true;
      return false;
    };
  }
  rest_ = velkorn::Velkorn::RunWhere::kDone;
  while (!ended_) {
    if (next_ == rows_.size() && !CutChunk()) return true;  // every record taken
    const std::span<const velkorn::Velkorn::BatchRowT> left = std::span(rows_).subspan(next_);
    velkorn::Velkorn::RunWhere rest = velkorn::Velkorn::RunWhere::kDone;
    next_ += db ? db->AddRows(left, stored_, &rest) : RefuseAll(left.size(), stored_);
    if (next_ < rows_.size() && !ended_) {  // a no-wait call stopped early
      rest_ = rest;
      return false;
    }
  }
  return true;
}

}  // namespace korvald::tcp_clien_api
