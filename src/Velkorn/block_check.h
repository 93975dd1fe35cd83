// Row checks of a simple block: whether the rows its header describes are rows the writer could
// have stored there, and which of them a repair keeps. The file holds no checksum: these checks
// find what a torn write or damage does to a block (rows of time 0 past a page boundary, a body
// that no longer matches its header), not every change of a value.
//
// A block's rows pass when their times ascend strictly and all lie within the header's
// [Min, Max]; the header's Offset must fit the block (BlockHeader::BodyFits). `rows` are the
// stored 20-byte rows (time, value, quality; block_format.h), from the first slot on.
// The checks run where a block is first read from the data file (the block layer's body loads,
// the reads' one-read walk, the open's last blocks, the repair's scan); blocks in memory are the
// writer's own and are not checked again.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Velkorn/block_format.h"

namespace korvald::velkorn {

// Whether the first h.Offset rows of `rows` pass. REQUIRES: `rows` holds h.Offset x 20 bytes.
bool RowsPass(const BlockHeader& h, std::span<const uint8_t> rows);

// The slots a repair keeps of a simple block whose `rows` holds `slots` stored rows: the longest
// strictly ascending run of rows whose times lie within the header's [Min, Max] and strictly
// between `above` and `below` (a bound from a block that overlaps it). Slots are ascending.
std::vector<int64_t> RowsToKeep(const BlockHeader& h, std::span<const uint8_t> rows, int64_t slots,
                                int64_t above, int64_t below);

}  // namespace korvald::velkorn
