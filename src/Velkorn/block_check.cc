/*
 * Validates simple-block rows by reading each 20-byte row's leading big-endian time and checking
 * it against the header's Min and Max and the previous row's time. RowsPass answers pass or fail.
 * SlotsBeforeTear turns the first failing slot into the number of slots before the page boundary
 * where a torn write ended. RowsToKeep picks the longest valid ascending run for a repair.
 * CheckedBlocksT is a lazily allocated two-level bitmap of blocks that already passed.
 */
#include "Velkorn/block_check.h"

#include <algorithm>

#include "Velkorn/Util/big_endian.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

bool RowsPass(const BlockHeader& h, std::span<const uint8_t> rows) {
  const uint8_t* p = rows.data();
  int64_t prev = 0;
  // Exactly h.Offset rows are checked, and the first row is not compared with prev. With Min 10
  // and Max 30, the times 10, 20, 20 fail at the third row.
  for (int64_t i = 0; i < h.Offset; ++i, p += kRowSize) {
    const int64_t t = util::GetI64(p);
    if (t < h.Min || t > h.Max || (i > 0 && t <= prev)) return false;
    prev = t;
  }
  return true;
}

int64_t SlotsBeforeTear(const BlockHeader& h, std::span<const uint8_t> rows, int64_t rowsAt) {
  const int64_t slots =
      std::clamp<int64_t>(h.Offset, 0, static_cast<int64_t>(rows.size()) / kRowSize);
  int64_t bad = slots;
  int64_t prev = 0;
  for (int64_t i = 0; i < slots; ++i) {
    const int64_t t = util::GetI64(rows.data() + i * kRowSize);
    if (t < h.Min || t > h.Max || (i > 0 && t <= prev)) {
      bad = i;
      break;
    }
    prev = t;
  }
  if (bad == slots) return h.Offset;
  // The last page boundary before the end of the failing slot's time.
  const int64_t timeEnd = rowsAt + bad * kRowSize + 8;
  const int64_t cut = (timeEnd - 1) / kWritePage * kWritePage;
  const int64_t blockAt = rowsAt - blockInfoSize;
  // There is no page boundary between the block's start and that time, so the damage is not a tear
  // of this block.
  if (cut <= blockAt) return h.Offset;
  // The boundary lies inside the header, so no slot was written.
  if (cut <= rowsAt) return 0;
  return std::min(bad, (cut - rowsAt) / kRowSize);
}

std::vector<int64_t> RowsToKeep(const BlockHeader& h, std::span<const uint8_t> rows, int64_t slots,
                                int64_t above, int64_t below) {
  slots = std::clamp<int64_t>(slots, 0, static_cast<int64_t>(rows.size()) / kRowSize);
  // Longest strictly ascending run (patience sorting): tails[k] is the slot ending the best run
  // of length k + 1 found so far, back[i] the slot before i in its run.
  std::vector<int64_t> tails, back(static_cast<size_t>(slots), -1);
  auto timeAt = [&](int64_t i) { return util::GetI64(rows.data() + i * kRowSize); };
  for (int64_t i = 0; i < slots; ++i) {
    const int64_t t = timeAt(i);
    // Rows outside the bounds are skipped without ending the run.
    if (t < h.Min || t > h.Max || t <= above || t >= below) continue;
    // Finds the first tail whose time is at least t. An equal time therefore replaces a tail
    // instead of extending the run, which keeps the run strictly ascending.
    auto at = std::lower_bound(tails.begin(), tails.end(), t,
                               [&](int64_t slot, int64_t v) { return timeAt(slot) < v; });
    if (at != tails.begin()) back[static_cast<size_t>(i)] = *(at - 1);
    if (at == tails.end()) {
      tails.push_back(i);
    } else {
      *at = i;
    }
  }
  std::vector<int64_t> out(tails.size());
  // Follows back links from the last slot of the longest run, filling out from its end so slots
  // come out ascending. With no qualifying row, out is empty and the loop never runs.
  int64_t i = tails.empty() ? -1 : tails.back();
  for (size_t k = out.size(); k-- > 0; i = back[static_cast<size_t>(i)]) out[k] = i;
  return out;
}

CheckedBlocksT::~CheckedBlocksT() { Clear(); }

bool CheckedBlocksT::Has(int64_t block) const {
  if (block < 0 || block >= kChunks * kBlocksPerChunk) return false;
  // Acquire pairs with Add's compare-exchange, so a chunk seen here is already zeroed.
  const Chunk* c =
      chunks_[static_cast<size_t>(block / kBlocksPerChunk)].load(std::memory_order_acquire);
  if (!c) return false;
  // Example: block 262145 is chunk 1, bit 1, which is word 0, bit 1.
  const int64_t bit = block % kBlocksPerChunk;
  return (c[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1;
}

void CheckedBlocksT::Add(int64_t block) {
  if (block < 0 || block >= kChunks * kBlocksPerChunk) return;
  auto& slot = chunks_[static_cast<size_t>(block / kBlocksPerChunk)];
  Chunk* c = slot.load(std::memory_order_acquire);
  if (!c) {
    // On first use, allocates 4096 zeroed 64-bit words; the compare-exchange lets exactly one
    // thread's chunk be installed.
    Chunk* fresh = new Chunk[kBlocksPerChunk / 64]();
    if (slot.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
      c = fresh;
    } else {
      delete[] fresh;  // another thread made it first; c holds its chunk
    }
  }
  const int64_t bit = block % kBlocksPerChunk;
  c[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
}

void CheckedBlocksT::Clear() {
  // Frees each chunk; a later Add allocates a new one.
  for (auto& slot : chunks_) delete[] slot.exchange(nullptr, std::memory_order_acq_rel);
}

cust_error::Error Corrupt(const std::string& what) {
  return cust_error::Error(cust_error::BaseBlockDataCorrupt).WithContext(what);
}

cust_error::Error CorruptBlock(int64_t offset) {
  return Corrupt("block " + std::to_string(offset));
}

}  // namespace korvald::velkorn
