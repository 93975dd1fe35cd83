// Checks the other servers' replies to "every row" reads against the rows of rows.h, so that a
// fast wrong answer is no result. A reply may come in several files (one per parallel request),
// in any order of rows; every row of every series must be in them exactly once, at its time,
// with its value (to 1e-9 relative: a server may keep fewer digits than it was given) and, where
// the form carries one, quality 0.
//
//   tsv        "series<TAB>time_ms<TAB>value[<TAB>quality]" lines (ClickHouse TabSeparated)
//   rowbinary  24-byte rows as peer_files.h writes them (ClickHouse RowBinary)
//   native     ClickHouse Native blocks of the columns series, time, value, quality
//   vmjson     VictoriaMetrics' export JSON lines (label "series", times in milliseconds)
//   influx     InfluxDB's JSON replies, one a line (chunked): its rows name no series, so only
//              their count is checked
//
// Thread-safety: pure function of its arguments and the files it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cust_error/error.h"

namespace korvald::load {

// The number of rows checked, or what was wrong.
cust_error::Result<int64_t> CheckPeerRows(const std::string& format,
                                          const std::vector<std::string>& files, int64_t series,
                                          int64_t rows);

}  // namespace korvald::load
