// The raw row packet of the batch write (code 32) and the queued write (code 29): a base id and
// row records back to back up to the end of the payload. All numbers big-endian.
//
//   packet   offset 0  8 bytes  base id (signed): a base id of the connection
//            offset 8           row records
//   record   offset 0  8 bytes  series id (signed)
//            offset 8  1 byte   value class: 0 eight value bytes, 1 a 4-byte signed length n
//                               and n value bytes, any other value no value bytes
//            offset 9  8 bytes  time (signed)
//            offset 17          the value (8, 4 + n or 0 bytes, by the class)
//            then      4 bytes  quality, stored as given
//
// A record is cut at its own length by class (29, 25 + n or 21 bytes), computed in 64 bits; a
// record that does not fit in what is left of the payload, or a negative n, breaks the packet
// from that record on. The batch write also refuses n = 0; the queued path takes it as an empty
// value. Nothing is read outside the payload.
//
// Thread-safety: plain functions over bytes the caller owns; a PacketBatchT is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "Velkorn/velkorn.h"
#include "cust_error/error.h"

namespace korvald::tcp_clien_api {

// Bytes before the first record: the base id.
inline constexpr size_t kRowPacketHead = 8;
// The fixed part of every record: series id, class, time and quality.
inline constexpr size_t kRecordFixed = 8 + 1 + 8 + 4;
inline constexpr uint8_t kSimpleClass = 0;
inline constexpr uint8_t kBlobClass = 1;
inline constexpr size_t kSimpleValueSize = 8;
inline constexpr size_t kBlobLenSize = 4;

enum class BlobLen : uint8_t {
  kPositive,     // the batch write: n >= 1
  kNonNegative,  // the queued path: n >= 0
};

struct RowRecordT {
  int64_t series = 0;
  uint8_t cls = 0;
  int64_t time = 0;
  std::span<const uint8_t> value;
  std::span<const uint8_t, 4> q;
};

// The base id of a packet of at least kRowPacketHead bytes.
int64_t RowPacketBaseId(std::span<const uint8_t> payload);

// Cuts the record at `offset` (REQUIRES: offset < payload.size()) and moves `offset` past it, or
// nullopt when the record is broken (offset unchanged). The record's spans point into `payload`.
std::optional<RowRecordT> CutRecord(std::span<const uint8_t> payload, size_t& offset, BlobLen rule);

// Hands one record to the engine's append: the value bytes as received (an empty value for a
// class without value bytes) and the quality bytes.
cust_error::Status StoreRecord(velkorn::Velkorn& db, const RowRecordT& rec);

// Stores the records of `payload` (a whole raw row packet) in their order through one engine
// batch, each as StoreRecord would; without an engine every record fails with BaseNotOpened.
// `stored` hears each record's outcome, under the base write lock, and returns false to stop.
// Returns false when the packet breaks at a record (those before it were stored and heard).
bool StorePacket(velkorn::Velkorn* db, std::span<const uint8_t> payload, BlobLen rule,
                 const std::function<bool(const cust_error::Status&)>& stored);

// The batch write of one packet (code 32), its records cut once and stored in their order in one
// or more engine calls: a network thread's no-wait try first, then the rest on the blocking pool.
// The first refused record ends the batch. The payload is owned, so the rows stay valid. Records
// are cut kChunk at a time (an engine call each), so that what is held beside the payload stays
// small whatever the packet's size.
class PacketBatchT {
 public:
  static constexpr size_t kChunk = 4096;

  PacketBatchT(std::vector<uint8_t> payload, BlobLen rule);
  // Stores the records not yet taken (every one fails with BaseNotOpened without an engine);
  // true when the batch is done: every record taken, or one refused. With `noWait` it may stop
  // early having changed nothing for the records left (Velkorn::AddRows), and Stop() says why.
  bool Store(velkorn::Velkorn* db, bool noWait);
  velkorn::Velkorn::AddStop Stop() const { return stop_; }
  // Once done: the first refusal, else ok.
  const cust_error::Status& Refused() const { return refused_; }
  // Whether every record of the payload could be cut.
  bool Whole() const { return whole_; }

 private:
  // Cuts the next chunk of records into rows_; false when none is left.
  bool CutChunk();

  std::vector<uint8_t> payload_;
  BlobLen rule_;
  size_t offset_;  // the next record not yet cut
  std::vector<velkorn::Velkorn::BatchRowT> rows_;
  size_t next_ = 0;  // the next row of rows_ not yet taken
  bool whole_ = true;
  cust_error::Status refused_;
  velkorn::Velkorn::AddStop stop_ = velkorn::Velkorn::AddStop::kNone;
};

}  // namespace korvald::tcp_clien_api
