// Point reads of one series of an open base: its newest row, the row at a time and the record
// pointer for a time. Each takes the series as its request resolved it (ReadSeriesT) and, where it
// walks the chain, walks it as chain_walk.h says: a chain that moved under the read sends it back
// to the series' last block and index, looked up again.
//
// Thread-safety: any number of reads run at once, beside the writer; none takes the base write
// lock. The series' last block is read under its own lock (its try form inside a no-wait scope).
#pragma once

#include <cstdint>

#include "Velkorn/blocks.h"
#include "Velkorn/read_common.h"
#include "Velkorn/rec.h"
#include "Velkorn/record_pointer.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

// The first row at or after t (toRight) or the latest at or before t; "no value available".
cust_error::Result<RecT> GetValueAtTime(BlocksT& bl, const ReadSeriesT& s, int64_t t,
                                        const Converter& conv, bool toRight);
// The newest row; "not index found" when the series has none.
cust_error::Result<RecT> GetLastValue(BlocksT& bl, const ReadSeriesT& s, const Converter& conv);
// The pointer of the first row at or after `time` (the last row for a later time; the earlier
// block at row 0 for a time between blocks). Errors: SeriesIndexNotFound for a series without
// index or a time past its chain, "empty data" for one without a last block.
cust_error::Result<RecordPointerT> GetCP(BlocksT& bl, const ReadSeriesT& s, int64_t time);

}  // namespace korvald::velkorn
