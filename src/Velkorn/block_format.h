// The data file of a base: constants and the two fixed records, the info block and the block
// header. Full description with a worked example: docs/storage-format.md.
//
// All numbers are big-endian; signed fields are two's complement; -1 in a position field means
// "no block". The file is a sequence of blocks of BlockSize = rows x 20 + 50 bytes; block k starts
// at k x BlockSize. Block 0 is the info block:
//   off  width  field     value written
//   0    8      version   1
//   8    8      typ       0
//   16   8      units     rows per block
//   24   8      decode    byte order of converted values (0 big-endian, 1 little-endian)
//   32   8      timeSize  8
//   40   8      valSize   8
//   48   8      qSize     4
//   56   ...    zero bytes to the end of the block
// Opening checks version, typ and units only; the other fields are kept as written.
// Every other block starts with a 50-byte header:
//   off  width  field
//   0    8      PreviewBlock  previous block of the series' chain, -1 for none
//   8    8      NextBlock     next block of the chain, -1 for none
//   16   8      Min           simple: time of the first row; blob: the record's time
//   24   8      Max           simple: time of the last row;  blob: payload bytes in this block
//   32   8      Offset        simple: rows used;             blob: record payload length - 1
//   40   8      Id            series id
//   48   1      Delete        1 when the block is free
//   49   1      Class         0 simple, 1 blob (persisted: never renumber)
// followed by the body: simple, rows x 20-byte slots (time 8, value 8, quality 4), slots 0 to
// Offset-1 in ascending time; blob, Max payload bytes. An empty block has Min = INT64_MAX,
// Max = INT64_MIN, Offset 0. A reader treats a header whose Class is not 0 or 1, or whose
// Offset/Max do not fit the block, as corrupt (BaseBlockDataCorrupt) and reads no body.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "cust_error/error.h"

namespace korvald::velkorn {

inline constexpr int64_t kNoBlock = -1;
// Bytes of a block header; bodies start here.
inline constexpr int64_t blockInfoSize = 50;
// Bytes of one stored row: time 8, value 8, quality 4.
inline constexpr int64_t kRowSize = 20;
// Rows per block when a base names none.
inline constexpr int64_t kDefaultDataSize = 200;
// Blocks per sub-index run of a series index: bounds a walk for a time to one run.
inline constexpr int64_t IndexBlockSize = 1000;
// Offsets of the header fields that are written alone.
inline constexpr int64_t kPreviewField = 0;
inline constexpr int64_t kNextField = 8;
inline constexpr int64_t kDeleteField = 48;
inline constexpr int64_t kInfoFieldsSize = 56;

inline constexpr int64_t kEmptyMin = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kEmptyMax = std::numeric_limits<int64_t>::min();

// Series classes (persisted: never renumber).
inline constexpr uint8_t SimpleClass = 0;
inline constexpr uint8_t BlobClass = 1;

inline constexpr int64_t BlockSizeFor(int64_t rows) { return rows * kRowSize + blockInfoSize; }

struct BlockHeader {
  static constexpr size_t kEncodedSize = blockInfoSize;
  int64_t PreviewBlock = kNoBlock;
  int64_t NextBlock = kNoBlock;
  int64_t Min = kEmptyMin;
  int64_t Max = kEmptyMax;
  int64_t Offset = 0;
  int64_t Id = 0;
  uint8_t Delete = 0;
  uint8_t Class = SimpleClass;

  void EncodeTo(uint8_t* dst) const;                  // REQUIRES: dst has kEncodedSize bytes
  static BlockHeader DecodeFrom(const uint8_t* src);  // REQUIRES: src has kEncodedSize bytes
  // Whether the header can describe a body of a block with `rows` rows: Class 0 or 1, a simple
  // Offset in 0..rows, a blob Max in 0..rows x 20.
  bool BodyFits(int64_t rows) const;
};

struct InfoBlockT {
  int64_t version = 1;
  int64_t typ = 0;
  int64_t units = kDefaultDataSize;
  int64_t decode = 0;
  int64_t timeSize = 8;
  int64_t valSize = 8;
  int64_t qSize = 4;

  // The whole info block: BlockSizeFor(units) bytes.
  std::vector<uint8_t> Encode() const;
  // Reads the first kInfoFieldsSize bytes.
  static InfoBlockT DecodeFrom(std::span<const uint8_t> src);
};

// The info block of a new base.
std::vector<uint8_t> GenerateInfoBlock(int64_t data_size, int64_t conv_order);

}  // namespace korvald::velkorn
