// The korvald side of the comparison: a running server is loaded over TCP, phase by phase, on
// the rows of rows.h, and every phase's wall time is measured by the client.
//
//   create   base create (code 1) and S LREAL series (code 8), spread over the connections
//   ingest   every row in batch packets (code 32) over C connections, each connection writing
//            its own share of the series in time order, up to `pipeline` packets in flight;
//            timed until the last acknowledgement, and again until every series' row count
//            (code 21) shows every row
//   read     every row back by range (code 25), continued from the returned end pointer
//            (code 24), the series shared over the C connections
//   max      the maximum of every series (code 31), the series shared over the C connections:
//            each connection asks for its share one after the other, all connections at once;
//            timed from the first request to the last reply
//   add      acknowledged single-row adds (code 26) on one connection, one at a time, to a series
//            of its own; p50 and p99 of the round trip
// Every phase checks what it got back (row counts, times in order, the maxima against the
// known values) and fails on a mismatch: a fast wrong answer is no result.
//
// Thread-safety: RunKorvald is called once at a time; it runs its own threads.
#pragma once

#include <cstdint>
#include <string>

#include "cust_error/error.h"

namespace korvald::load {

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 7777;
  std::string login = "admin";
  std::string password;
  std::string base = "bench";
  std::string base_size = "20GB";
  int64_t series = 100;
  int64_t rows = 20000;
  int conns = 4;
  int64_t batch = 1000;         // rows per code-32 packet
  int pipeline = 4;             // code-32 packets in flight per connection
  int64_t add_samples = 10000;  // timed single-row adds
};

struct LoadFigures {
  double create_s = 0;
  double ingest_ack_s = 0;
  double ingest_counted_s = 0;  // from the first row sent until every row is counted
  double read_s = 0;
  int64_t read_rows = 0;
  double max_s = 0;
  double add_p50_us = 0;
  double add_p99_us = 0;
};

cust_error::Result<LoadFigures> RunKorvald(const LoadOptions& o);

}  // namespace korvald::load
