// The korvald side of the comparison: a running server is loaded over TCP, phase by phase, on
// the rows of rows.h, and every phase's wall time is measured by the client.
//
// RunKorvald, on a server without the base:
//   create   base create (code 1), timed alone, then S LREAL series (code 8), each connection
//            sending its share of the series without waiting for each reply, timed as the tag
//            creation
//   ingest   every row in batch packets (code 32) over C connections, each connection writing
//            its own share of the series in time order, up to `pipeline` packets in flight (the
//            packets built before the timer starts); timed until the last acknowledgement (the
//            rows then in the server's memory), and again until every series' row count
//            (code 21) shows every row
//   stored   the base given up on every connection (code 7): the last close writes every block
//            still in memory back to the base's files before it answers, so that every row is
//            in the files when it is timed as done; then the base opened again on every
//            connection (code 2), timed apart
//   read     every row back, then max, then last: the phases of tag_reads.h, the series shared
//            over the C connections; each first with each connection's requests pipelined, then
//            again one request at a time, then again pipelined
//   add      acknowledged single-row adds (code 26) on one connection, one at a time, to a series
//            of its own; p50 and p99 of the round trip, beside those of the loopback round trip
//            of the same request measured just before (reference.h)
//   close    the base given up on every connection (code 7), the last of which closes it
//
// RunOpenClose, on a fresh server whose base holds the S series of an earlier RunKorvald: the
// server's resident memory (VmRSS of /proc/<pid>/status) before and after opening the base on
// one connection (code 2), the open's time, the last value of every series (pipelined), and the
// time of closing it (code 7).
//
// RunSoak, on a server without the base: every kind of load at once for a bounded time, to run
// a sanitizer-built server under (scripts/tsan.sh) rather than to time it. The base first gets
// S series of R rows as the ingest above does. Then, until `seconds` have passed:
//   writers  the C connections keep appending the next rows in batch packets (code 32) to S
//            further series, the last of which drops its oldest blocks once they are older than
//            `life_time` behind its newest row (looping type 2)
//   readers  one connection each keeps reading every row of the first S series by range, their
//            maxima and their last values, checked as the read phases check them
//   holders  one more connection keeps opening the base and giving it up again (codes 2 and 7)
// Nothing is timed; the figures are how much of each got done.
//
// Every phase checks what it got back and fails on a mismatch: a fast wrong answer is no result.
//
// Thread-safety: one run at a time; a run uses its own threads.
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
  int64_t read_limit = 10000;   // the most rows one range read asks for
  int64_t add_samples = 10000;  // timed single-row adds
};

// One read phase: its first run (pipelined), then again one request at a time and pipelined.
struct ReadFigures {
  double first_s = 0;
  double again_one_at_a_time_s = 0;
  double again_s = 0;
};

struct LoadFigures {
  double base_create_s = 0;
  double series_create_s = 0;
  double ingest_ack_s = 0;
  int64_t ingest_bytes = 0;     // sent by the ingest, packet heads included
  double ingest_counted_s = 0;  // from the first row sent until every row is counted
  double writeback_s = 0;       // the close after the ingest: every row in the base's files
  double reopen_s = 0;          // the open after it, for the reads
  ReadFigures read, max, last;
  int64_t read_bytes = 0;  // received by the first read of every row
  double add_p50_us = 0;
  double add_p99_us = 0;
  double loopback_p50_us = 0;  // LoopbackRoundTrip of an add's request, just before the adds
  double loopback_p99_us = 0;
  double close_s = 0;
};

cust_error::Result<LoadFigures> RunKorvald(const LoadOptions& o);

struct OpenCloseFigures {
  int64_t rss_before = 0;  // bytes
  int64_t rss_open = 0;
  double open_s = 0;
  double last_s = 0;
  double close_s = 0;
};

cust_error::Result<OpenCloseFigures> RunOpenClose(const LoadOptions& o, int server_pid);

struct SoakFigures {
  int64_t rows_written = 0;  // by the writers, acknowledged
  int64_t read_rounds = 0;   // whole passes over the first S series
  int64_t max_rounds = 0;
  int64_t last_rounds = 0;
  int64_t reopens = 0;
};

cust_error::Result<SoakFigures> RunSoak(const LoadOptions& o, double seconds,
                                        const std::string& life_time);

}  // namespace korvald::load
