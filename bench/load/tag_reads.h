// The per-series read phases of the korvald load, each over every series of the base with the
// series dealt round-robin to the connections, all connections at once, and each checking
// every answer against the rows the series were given (rows.h):
//
//   ReadEveryRow   every row by range (code 25), continued from the returned end pointer
//                  (code 24) while a reply says more rows follow: row counts, times in order one
//                  step apart, every value and quality
//   MaxOfEvery     the maximum of every series over its whole window (code 31)
//   LastOfEvery    the last row of every series (code 33): its time and value
//
// Sending::kPipelined sends a connection's share without waiting for each reply (for the range
// read, one round of requests per continuation); kOneAtATime waits for each reply first.
//
// Thread-safety: a phase owns the connections while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "load/pipeline.h"
#include "load/rows.h"
#include "load/wire.h"

namespace korvald::load {

using Conns = std::vector<std::unique_ptr<Conn>>;

// `series` series of expect.rows() rows each; `limit` is the most rows one read asks for.
Status ReadEveryRow(Conns& conns, int64_t series, int64_t limit, const Expected& expect,
                    Sending how);
Status MaxOfEvery(Conns& conns, int64_t series, const Expected& expect, Sending how);
Status LastOfEvery(Conns& conns, int64_t series, const Expected& expect, Sending how);

}  // namespace korvald::load
