// The rows of rows.h written out for the other servers of the comparison, so that they receive
// exactly the values korvald receives (printed with 17 significant digits, which read back to the
// same doubles). The series are dealt to `conns` parts as the korvald client deals them, and
// each part lists its rows time-major.
//
//   tsv     <dir>/part-<c>.tsv: "series<TAB>time_ms<TAB>value" per line
//   influx  <dir>/part-<c>/chunk-<k>.lp (k with six digits, so that name order is file order):
//           Influx line protocol, `chunk` lines a file,
//           "m,series=<s> value=<v> <time_ns>"
//
// Thread-safety: pure function of its arguments and the files it writes.
#pragma once

#include <cstdint>
#include <string>

#include "cust_error/error.h"

namespace korvald::load {

struct PeerFileOptions {
  std::string format;  // "tsv" or "influx"
  std::string dir;
  int64_t series = 100;
  int64_t rows = 20000;
  int conns = 4;
  int64_t chunk = 10000;  // lines per influx file
};

cust_error::Status WritePeerFiles(const PeerFileOptions& o);

}  // namespace korvald::load
