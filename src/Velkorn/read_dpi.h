// Thinned reads for charts: a window cut into equal intervals, each represented by at most four
// rows in time order: its first row, its smallest and largest value (the earlier of the two
// first) and its last row. About `dpi` rows come back for any window length.
//
// The interval width is w = 4 x (max - min) / dpi on the window clamped to the series' rows,
// truncated toward zero and saturated at the largest time; intervals are [min, min + w],
// [min + w, min + 2w], ... up to the first whose upper end reaches max (not cut at max). A dpi of
// 0, or one not below max - min, gives the plain read; a negative dpi is refused ("invalid dpi").
// Thinning needs a converter ("cannot be used with type any"). Values compare as util::Less and
// util::More compare them (texts and byte strings never compare, so such an interval keeps its
// first and last rows); among equal extremes the first stays.
//
// GetRange reads its intervals with GetRangeWithCP until one yields rows (taking the base write
// lock for each of those reads), then from the pointer the previous chunk ended at. It stops
// adding intervals once it holds 10000 rows (HasContinuation). Its EndCP names the end of the
// last interval that yielded rows. GetRangeFromCP_DPI reads every interval from a pointer in the
// given direction (intervals always in ascending time) and stops past `limit` rows. Backward,
// an interval is thinned from its latest 1000 rows at or before the pointer, and its pointers are
// the read's own (StartCP the pointer, EndCP the pointer, or none for an interval without rows);
// one walk from the pointer over the window gathers them for every interval, so that a backward
// read costs no more than the forward one. Every chunk after a read's first starts at a pointer
// the engine made (StartBy::kEngine, read_window.h), so a block removed beside the read is no error
// of it. Chunks are read 1000 rows at a time and merged at once.
//
// Thread-safety: as read_window.h; thinningCalc and thinningCalcNext are pure.
#pragma once

#include <cstdint>
#include <vector>

#include "Velkorn/blocks.h"
#include "Velkorn/read_common.h"
#include "Velkorn/read_types.h"
#include "Velkorn/read_window.h"
#include "Velkorn/rec.h"
#include "Velkorn/record_pointer.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

cust_error::Result<RecWitchCP> GetRange(BlocksT& bl, const ReadSeriesT& s, int64_t min, int64_t max,
                                        const Converter& conv, int64_t dpi, bool outer,
                                        const ReadCancel& cancel);
// The thinned window read from pointer p (s.id == p.Id); a pointer of the engine's own (StartBy,
// read_window.h) whose block has left the chain is no error.
cust_error::Result<RecWitchCP> GetRangeFromCP_DPI(BlocksT& bl, const ReadSeriesT& s,
                                                  RecordPointerT p, int64_t min, int64_t max,
                                                  int64_t limit, int direction,
                                                  const Converter& conv, int64_t dpi,
                                                  const ReadCancel& cancel,
                                                  StartBy by = StartBy::kClient);

// The thinned rows of one chunk (rows in time order); fewer than 5 rows stay as they are.
std::vector<RecT> thinningCalc(const std::vector<RecT>& rows);
// The thinned rows of an interval after a further chunk of it: the interval's first row kept,
// extremes found again over the previous rows after the first and the new chunk.
std::vector<RecT> thinningCalcNext(const std::vector<RecT>& chunk, const std::vector<RecT>& prev);

// The interval width for a clamped window and a positive dpi, saturated at INT64_MAX.
int64_t ThinWidth(int64_t min, int64_t max, int64_t dpi);

}  // namespace korvald::velkorn
