/*
 * Converts the block header and the info block between their structs and the file's big-endian
 * byte layout, checks that a header's counts fit a block body, and builds a new base's info block.
 */
#include "Velkorn/block_format.h"

#include <vector>

#include "Velkorn/Util/big_endian.h"

namespace korvald::velkorn {

// Six 8-byte fields followed by the Delete and Class bytes, at the same offsets DecodeFrom reads.
void BlockHeader::EncodeTo(uint8_t* dst) const {
  util::PutI64(dst + 0, PreviewBlock);
  util::PutI64(dst + 8, NextBlock);
  util::PutI64(dst + 16, Min);
  util::PutI64(dst + 24, Max);
  util::PutI64(dst + 32, Offset);
  util::PutI64(dst + 40, Id);
  dst[48] = Delete;
  dst[49] = Class;
}

BlockHeader BlockHeader::DecodeFrom(const uint8_t* src) {
  BlockHeader h;
  h.PreviewBlock = util::GetI64(src + 0);
  h.NextBlock = util::GetI64(src + 8);
  h.Min = util::GetI64(src + 16);
  h.Max = util::GetI64(src + 24);
  h.Offset = util::GetI64(src + 32);
  h.Id = util::GetI64(src + 40);
  h.Delete = src[48];
  h.Class = src[49];
  return h;
}

// Example with 200 rows: a simple header needs Offset 0..200; a blob header needs Max 0..4000 and
// a non-negative Offset. Any other Class fails.
bool BlockHeader::BodyFits(int64_t rows) const {
  if (Class == SimpleClass) return Offset >= 0 && Offset <= rows;
  if (Class == BlobClass) return Max >= 0 && Max <= rows * kRowSize && Offset >= 0;
  return false;
}

std::vector<uint8_t> InfoBlockT::Encode() const {
  // The buffer spans the whole block, so everything past the 56 field bytes stays zero (units 200
  // gives 4050 bytes).
  std::vector<uint8_t> out(static_cast<size_t>(BlockSizeFor(units)), 0);
  util::PutI64(out.data() + 0, version);
  util::PutI64(out.data() + 8, typ);
  util::PutI64(out.data() + 16, units);
  util::PutI64(out.data() + 24, decode);
  util::PutI64(out.data() + 32, timeSize);
  util::PutI64(out.data() + 40, valSize);
  util::PutI64(out.data() + 48, qSize);
  return out;
}

InfoBlockT InfoBlockT::DecodeFrom(std::span<const uint8_t> src) {
  InfoBlockT b;
  // A span shorter than 56 bytes yields the default values.
  if (src.size() < static_cast<size_t>(kInfoFieldsSize)) return b;
  b.version = util::GetI64(src.data() + 0);
  b.typ = util::GetI64(src.data() + 8);
  b.units = util::GetI64(src.data() + 16);
  b.decode = util::GetI64(src.data() + 24);
  b.timeSize = util::GetI64(src.data() + 32);
  b.valSize = util::GetI64(src.data() + 40);
  b.qSize = util::GetI64(src.data() + 48);
  return b;
}

std::vector<uint8_t> GenerateInfoBlock(int64_t data_size, int64_t conv_order) {
  InfoBlockT b;
  // A data_size of 0 selects the default of 200 rows per block.
  b.units = data_size == 0 ? kDefaultDataSize : data_size;
  b.decode = conv_order;
  return b.Encode();
}

}  // namespace korvald::velkorn
