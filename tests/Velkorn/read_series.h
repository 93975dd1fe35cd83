// The series of a read as a request resolves it, and the whole-range pointer read, for the tests
// that call the engine's reads on a block layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "Velkorn/blocks.h"
#include "Velkorn/chain_walk.h"
#include "Velkorn/read_common.h"
#include "Velkorn/read_window.h"
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

inline ReadSeriesT Resolved(BlocksT& bl, int64_t id) {
  auto s = ReadSeriesOf(bl, id);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : ReadSeriesT{};
}

inline ReadSeriesT Resolved(Velkorn& db, int64_t id) { return Resolved(db.GetBlockList(), id); }

// The pointer read over the whole time range (Velkorn::GetFromCP) on a block layer.
inline cust_error::Result<RecWitchCP> GetFromCP(BlocksT& bl, const RecordPointerT& p, int64_t limit,
                                                int direction, const Converter& conv,
                                                const ReadCancel& cancel) {
  return GetRangeFromCP(bl, Resolved(bl, p.Id), p, kTimeMin, kTimeMax, limit, direction, conv,
                        cancel);
}

}  // namespace korvald::velkorn
