// Window reads of one series of an open base: the rows of a window from a record pointer or from
// the series' first or last block, in either direction, and the whole-window read. Each takes the
// series as its request resolved it (ReadSeriesT; a pointer read's series is the pointer's,
// s.id == p.Id) and walks its chain (chain_walk.h).
//
// Results: rows in ascending time in RecWitchCP with the pointer texts at both ends:
//   - pointer and direction reads (GetRangeFromCP, GetRangeDirection): forward, StartCP is the
//     start pointer and EndCP the exit position (the first row after the window, or the last row
//     returned when the row limit or the chain's end stopped the read); backward, StartCP is the
//     exit position and EndCP the start pointer. A read that stops at its row limit sets
//     HasContinuation; its exit row is the last row returned, so a continuation reads from EndCP
//     with the window starting one time unit after that row.
//   - the whole-window read (GetRangeWithCP): StartCP names the first row, EndCP the last (blob
//     series: no StartCP, EndCP names the chain's last block); rows beyond its budget of 10000
//     (less than one block over) set HasContinuation.
//   - a window that misses the series gives no rows, empty texts and no error.
// Errors end a read and drop the rows gathered so far. Pointers from clients are checked by the
// block layer (GetPointerBlock) before any byte of their block is used: series, alignment to a
// block start, bounds, row, a live header of the same series and class; else DataIncorrectCP.
// Range reads run under the caller's cancellation narrowed by the query time-out and end with the
// uncoded deadline error (or "context canceled") when it passes.
//
// Walks without the base write lock race the removal of blocks (retention, deletes) and inserts:
// a walk whose next block has left the chain or changed goes on from the index at the next row
// still there (chain_walk.h), so that it answers no pointer or damaged-block error for it, and no
// row twice, out of order or of another series. Only a client's own pointer is refused when the
// block it names is gone.
//
// Thread-safety: any number of reads run at once, beside the writer. GetRangeWithCP takes the base
// write lock for its whole walk; every other read takes no base lock and sees the series' last
// block through a copy made under its lock.
#pragma once

#include <cstdint>
#include <vector>

#include "Velkorn/blocks.h"
#include "Velkorn/read_common.h"
#include "Velkorn/rec.h"
#include "Velkorn/record_pointer.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

// Who chose the block a pointer read starts at: a client, whose pointer is refused when it names
// no live block of its series (DataIncorrectCP), or the engine itself (the start a direction read
// took from the index, or the end of an earlier read of its own), whose start goes on from the
// index at the window's first row (forward) or last (backward) when the block left the chain or
// changed. A forward read from the engine's own pointer takes the block's rows from its first on,
// by time, so that rows moved down by deletes are not passed over; REQUIRES then: no row at or
// after min has been read already.
enum class StartBy { kClient, kEngine };

// The window [min, max] from pointer p in a direction, at most `limit` rows (at most 10000).
cust_error::Result<RecWitchCP> GetRangeFromCP(BlocksT& bl, const ReadSeriesT& s, RecordPointerT p,
                                              int64_t min, int64_t max, int64_t limit,
                                              int direction, const Converter& conv,
                                              const ReadCancel& cancel,
                                              StartBy by = StartBy::kClient);
// A window read from the series' first block (forward, from the index run holding min) or last
// block (backward); a dpi other than 0 makes it the thinned read (read_dpi.h) from there.
cust_error::Result<RecWitchCP> GetRangeDirection(BlocksT& bl, const ReadSeriesT& s, int64_t min,
                                                 int64_t max, int64_t limit, int direction,
                                                 const Converter& conv, int64_t dpi,
                                                 const ReadCancel& cancel);
// Plain reads (no converter) of a simple series with the rows in their stored 20-byte form
// (time, value, quality) in the first rows x 20 bytes of `rows`, for replies that send rows as
// stored: GetRangeFromCP and GetRangeDirection (dpi 0) without a converter, with the same walk,
// rows, pointers, limits and errors. A pointer or start block of a blob chain is not served (served
// false, no rows): the caller reads it with the general form. `rows` only grows, so that it keeps
// its room from call to call; its bytes past the rows mean nothing.
// (StoredRangeT: read_types.h)
cust_error::Result<StoredRangeT> GetRangeFromCPStored(BlocksT& bl, const ReadSeriesT& s,
                                                      RecordPointerT p, int64_t min, int64_t max,
                                                      int64_t limit, int direction,
                                                      const ReadCancel& cancel,
                                                      std::vector<uint8_t>& rows);
cust_error::Result<StoredRangeT> GetRangeDirectionStored(BlocksT& bl, const ReadSeriesT& s,
                                                         int64_t min, int64_t max, int64_t limit,
                                                         int direction, const ReadCancel& cancel,
                                                         std::vector<uint8_t>& rows);
// Every row of [min, max] under the base write lock. `outer` is accepted and not used.
cust_error::Result<RecWitchCP> GetRangeWithCP(BlocksT& bl, const ReadSeriesT& s, int64_t min,
                                              int64_t max, const Converter& conv, bool outer,
                                              const ReadCancel& cancel);

}  // namespace korvald::velkorn
