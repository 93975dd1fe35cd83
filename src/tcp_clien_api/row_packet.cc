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

// The records of a packet as the rows of an engine batch; values and quality bytes point into the
// packet.
class PacketRows final : public velkorn::Velkorn::RowSourceT {
 public:
  PacketRows(std::span<const uint8_t> payload, BlobLen rule,
             const std::function<bool(const cust_error::Status&)>& stored)
      : payload_(payload), rule_(rule), stored_(stored) {}

  bool Next(velkorn::Velkorn::BatchRowT& row) override {
    if (offset_ >= payload_.size()) return false;
    auto rec = CutRecord(payload_, offset_, rule_);
    if (!rec) {
      broken_ = true;
      return false;
    }
    row.id = rec->series;
    row.time = rec->time;
    row.value = nullptr;  // the engine takes the bytes as received
    row.q = rec->q.data();
    row.bytes = rec->value;
    return true;
  }
  bool Stored(const cust_error::Status& st) override { return stored_(st); }
  bool Broken() const { return broken_; }

 private:
  std::span<const uint8_t> payload_;
  BlobLen rule_;
  const std::function<bool(const cust_error::Status&)>& stored_;
  size_t offset_ = kRowPacketHead;
  bool broken_ = false;
};

}  // namespace

bool StorePacket(velkorn::Velkorn* db, std::span<const uint8_t> payload, BlobLen rule,
                 const std::function<bool(const cust_error::Status&)>& stored) {
  PacketRows rows(payload, rule, stored);
  if (db) {
    db->AddBatch(rows);
    return !rows.Broken();
  }
  velkorn::Velkorn::BatchRowT row;
  const cust_error::Status closed = cust_error::Fail(cust_error::BaseNotOpened);
  while (rows.Next(row)) {
    if (!rows.Stored(closed)) break;
  }
  return !rows.Broken();
}

}  // namespace korvald::tcp_clien_api
