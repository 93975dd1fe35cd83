// BlockT: the last-block map of one open base, series id -> the series' newest block in memory
// (the block that receives appends). Each series has at most one entry. Holds nothing on disk.
// Thread-safety as slot_map.h says: only holders of the base write lock held whole store and
// delete, so that holders of it shared may look up without the map's lock (LoadHeld, PeekHeld).
// The blocks themselves are guarded by their own mx (row_block.h).
#pragma once

#include "Velkorn/row_block.h"
#include "Velkorn/slot_map.h"

namespace korvald::velkorn {

class BlockT : public SlotMapT<RowBlockT> {};

}  // namespace korvald::velkorn
