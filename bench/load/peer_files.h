// The rows of rows.h written out for the other servers of the comparison, so that they receive
// exactly the values korvald receives (texts carry 17 significant digits, which read back to the
// same doubles; binary forms carry the doubles themselves). The series are dealt to `conns`
// parts as the korvald client deals them, and each part lists its rows time-major, except where
// a format groups rows by series (vmjson).
//
//   tsv        <dir>/part-<c>.tsv: "series<TAB>time_ms<TAB>value<TAB>quality" per line
//              (ClickHouse TabSeparated)
//   rowbinary  <dir>/part-<c>.bin: per row series UInt32, time_ms Int64, value Float64,
//              quality UInt32, little-endian, 24 bytes (ClickHouse RowBinary)
//   native     <dir>/part-<c>.native: ClickHouse Native blocks of at most `chunk` rows: the
//              column count and the row count as LEB128, then per column its name and type
//              (LEB128 length, bytes) and its values back to back, little-endian; the columns
//              are series UInt32, time Int64, value Float64, quality UInt32
//   influx     <dir>/part-<c>/chunk-<k>.lp (k with six digits, so that name order is file order):
//              Influx line protocol, `chunk` lines a file, "m,series=<s> value=<v> <time_ns>"
//   vmjson     <dir>/part-<c>.jsonl: VictoriaMetrics' JSON line import format, one line per
//              series and run of at most `chunk` rows:
//              {"metric":{"__name__":"m_value","series":"<s>"},"values":[..],"timestamps":[..]}
//              with the times in milliseconds
//   csv        <dir>/part-<c>.csv: "series,time_ms,value" per line (VictoriaMetrics' CSV import,
//              format=1:label:series,2:time:unix_ms,3:metric:m_value)
//
// Every row is 20 bytes of time, value and quality in korvald's own replies; the quality of every
// row is 0, and the forms without a quality column (influx, vmjson, csv) leave it out.
//
// Thread-safety: pure function of its arguments and the files it writes.
#pragma once

#include <cstdint>
#include <string>

#include "cust_error/error.h"

namespace korvald::load {

struct PeerFileOptions {
  std::string format;  // one of the formats above
  std::string dir;
  int64_t series = 100;
  int64_t rows = 20000;
  int conns = 4;
  int64_t chunk = 10000;  // lines per influx file, rows per native block or vmjson line
};

cust_error::Status WritePeerFiles(const PeerFileOptions& o);

}  // namespace korvald::load
