// GetRangeForMath: the chosen aggregates (math_select/calc.h) of one series over [min, max] in a
// single pass over its rows, under the base write lock. Each chosen calculator is fed the rows of
// the window in time order, preceded by the row just before the window (when the first row inside
// lies after min) and followed by the row just after it, wherever block boundaries fall.
//
// Result: a map of "min", "max", "integral", "average", "work_time", "work_time_percent" for the
// chosen bits (others ignored; no known bit gives an empty map). A window that misses the series
// gives the calculators' untouched results. Errors: IncorrectSeriesId for a series not in the
// catalogue, "invalid series type" for a type without decoder, "not index found" for a series
// without blocks, block read errors, and the uncoded deadline error (or "context canceled") once
// the caller's scope narrowed by the query time-out passes; an error drops the map.
//
// Min and max alone (of LINT, ULINT, LREAL series) take the blocks that lie wholly inside the
// window from the base's block bounds (block_bounds.h) where those are kept, with the same results,
// and keep the bounds of the blocks they read.
//
// Thread-safety: holds the base write lock shared for the whole walk (other reads run beside, no
// writer); calculators are per call.
#pragma once

#include <cstdint>

#include "Velkorn/blocks.h"
#include "Velkorn/math_select/calc.h"
#include "Velkorn/read_common.h"
#include "cust_error/error.h"
#include "tamv-convert/convert.h"

namespace korvald::velkorn::math_select {

cust_error::Result<MathMap> GetRangeForMath(BlocksT& bl, const tamv_types::ConvertT& conv,
                                            const ReadSeriesT& s, int64_t min, int64_t max,
                                            int64_t algorithm, const ReadCancel& cancel);

}  // namespace korvald::velkorn::math_select
