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

// The records of one raw row packet stored in their order, cut once, kChunk at a time (an engine
// AddRows call each), so that what is held beside the payload stays small whatever its size. The
// value bytes are taken as received (an empty value for a class without value bytes). Used by the
// batch write (code 32: the first refused record ends the batch) and by the queue writer (code
// 29: every refused record is noted and the rest go on); `refused` hears each refusal and says
// whether to go on. Without an engine every record is refused with BaseNotOpened.
//
// Inside a no-wait scope (Velkorn/Util/no_wait.h: a network thread's try) Store may stop early
// having changed nothing for the records left; Rest() then says where the rest must run, and a
// later Store outside the scope goes on from there.
class PacketBatchT {
 public:
  static constexpr size_t kChunk = 4096;
  using Refused = std::function<bool(const cust_error::Status&)>;

  // A payload the batch owns, and one the caller keeps alive and unchanged until the batch ends.
  PacketBatchT(std::vector<uint8_t> payload, BlobLen rule, Refused refused);
  PacketBatchT(std::span<const uint8_t> payload, BlobLen rule, Refused refused);
  PacketBatchT(const PacketBatchT&) = delete;
  PacketBatchT& operator=(const PacketBatchT&) = delete;

  // Stores the records not yet taken; true when the batch is done: every record taken, or a
  // refusal ended it.
  bool Store(velkorn::Velkorn* db);
  velkorn::Velkorn::RunWhere Rest() const { return rest_; }
  // Once done: the first refusal, else ok.
  const cust_error::Status& FirstRefusal() const { return first_refusal_; }
  // Whether every record of the payload could be cut.
  bool Whole() const { return whole_; }

 private:
  // Cuts the next chunk of records into rows_; false when none is left.
  bool CutChunk();

  std::vector<uint8_t> owned_;
  std::span<const uint8_t> payload_;
  BlobLen rule_;
  Refused refused_;
  std::function<bool(const cust_error::Status&)> stored_;  // the engine's callback
  size_t offset_ = kRowPacketHead;                         // the next record not yet cut
  std::vector<velkorn::Velkorn::BatchRowT> rows_;
  size_t next_ = 0;  // the next row of rows_ not yet taken
  bool whole_ = true;
  bool ended_ = false;  // a refusal ended the batch
  cust_error::Status first_refusal_;
  velkorn::Velkorn::RunWhere rest_ = velkorn::Velkorn::RunWhere::kDone;
};

}  // namespace korvald::tcp_clien_api
