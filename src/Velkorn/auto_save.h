// CheckOlderForSave: the auto-save thread of an open base. Once per period `i` it writes every
// last block of a simple series whose oldest change not yet written is more than `d` old (whole
// seconds), whether appends still arrive or not, each block at most once a period; so a stop
// without close loses at most about d + i + 1 s of appended rows (the second: stamps are whole
// seconds). It writes neither the series index nor blob last blocks (those are always empty).
//
// A block is written only under its own lock taken without waiting (a busy block waits for the
// next round), and only while it is still the series' live last block and not freed, so a block
// that an append has just renewed, or that a delete has dropped, is never written over.
// Durations below 1 s: a period counts as 30 s and an age as 29 s.
//
// Thread-safety: runs on its own thread beside the writer; the base close stops it (stop token)
// and joins it before it closes the files.
#pragma once

#include <chrono>
#include <stop_token>

#include "Velkorn/blocks.h"

namespace korvald::velkorn {

void CheckOlderForSave(std::stop_token stop, BlocksT& blocks, std::chrono::nanoseconds d,
                       std::chrono::nanoseconds i);

// One pass at the Unix second `now`; the number of blocks written.
int SaveOlderBlocks(BlocksT& blocks, int64_t ageSeconds, int64_t now);

}  // namespace korvald::velkorn
