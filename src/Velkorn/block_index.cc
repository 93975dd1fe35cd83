#include "Velkorn/block_index.h"

#include "Velkorn/Util/big_endian.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

std::vector<uint8_t> BlockIndexData::encode() const {
  const size_t n = subIndex.size();
  std::vector<uint8_t> out(68 + 40 * n);
  uint8_t* p = out.data();
  util::PutU32(p, static_cast<uint32_t>(64 + 40 * n));
  util::PutI64(p + 4, Id);
  util::PutI64(p + 12, Max);
  util::PutI64(p + 20, Min);
  util::PutI64(p + 28, S);
  util::PutI64(p + 36, E);
  util::PutI64(p + 44, Count);
  util::PutI64(p + 52, RowCount);
  util::PutI64(p + 60, static_cast<int64_t>(n));
  for (size_t k = 0; k < n; ++k) {
    uint8_t* q = p + 68 + 40 * k;
    util::PutI64(q, subIndex[k].S);
    util::PutI64(q + 8, subIndex[k].E);
    util::PutI64(q + 16, subIndex[k].Max);
    util::PutI64(q + 24, subIndex[k].Min);
    util::PutI64(q + 32, subIndex[k].Count);
  }
  return out;
}

cust_error::Result<BlockIndexData> BlockIndexData::decode(std::span<const uint8_t> body) {
  auto field = [&](size_t at) -> int64_t {
    return at + 8 <= body.size() ? util::GetI64(body.data() + at) : 0;
  };
  BlockIndexData d;
  d.Id = field(0);
  d.Max = field(8);
  d.Min = field(16);
  d.S = field(24);
  d.E = field(32);
  d.Count = field(40);
  d.RowCount = field(48);
  int64_t n = field(56);
  // The count is checked against the record's length before anything is allocated.
  if (n < 0 ||
      (n > 0 && (body.size() < 64 || static_cast<uint64_t>(n) > (body.size() - 64) / 40))) {
    return cust_error::Fail(cust_error::BaseIndexCorrupted);
  }
  d.subIndex.reserve(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    size_t at = 64 + 40 * static_cast<size_t>(k);
    if (at + 40 > body.size()) {
      return cust_error::Fail(cust_error::Error::Corruption("error load index"));
    }
    BlockSubIndexT s;
    s.S = field(at);
    s.E = field(at + 8);
    s.Max = field(at + 16);
    s.Min = field(at + 24);
    s.Count = field(at + 32);
    d.subIndex.push_back(s);
  }
  return d;
}

int64_t GetIndexBlockByTime(const BlockIndexData& index, int64_t t) {
  if (t < index.Min) return index.S;
  if (t > index.Max) return index.E;
  for (size_t k = 0; k < index.subIndex.size(); ++k) {
    const auto& s = index.subIndex[k];
    if (s.Min <= t && s.Max >= t) return s.S;
    if (k > 0 && t > index.subIndex[k - 1].Max && t < s.Min) return index.subIndex[k - 1].E;
  }
  return index.S;
}

}  // namespace korvald::velkorn
