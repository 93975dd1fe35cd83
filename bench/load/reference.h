// Physical references taken in the same run as the comparison, so that the servers' figures
// can be read against what the machine itself can do:
//   MemcpyBandwidth     bytes per second of memcpy between two 256 MiB buffers (best of 5 passes)
//   SyncWriteRate       bytes per second of a sequential write of `mib` MiB in 1 MiB writes to a
//                       fresh file in `dir`, fdatasync included; the file is removed afterwards
//   LoopbackRoundTrip   p50 and p99 in µs of a request of `request_bytes` answered by one byte
//                       over a 127.0.0.1 TCP connection (TCP_NODELAY on both ends) between two
//                       threads of this process, each blocking in its own send and receive: the
//                       floor of any acknowledged request, after 100 unmeasured ones
//   LoopbackBandwidth   bytes per second of a stream of `mib` MiB in 1 MiB sends over a
//                       127.0.0.1 TCP connection, read in 1 MiB receives by a second thread: the
//                       ceiling of any ingest or read that moves its rows over the loopback
//
// Thread-safety: each call stands alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cust_error/error.h"

namespace korvald::load {

double MemcpyBandwidth();
cust_error::Result<double> SyncWriteRate(const std::string& dir, int64_t mib);

struct RoundTrip {
  double p50_us = 0;
  double p99_us = 0;
};
cust_error::Result<RoundTrip> LoopbackRoundTrip(int64_t samples, size_t request_bytes);
cust_error::Result<double> LoopbackBandwidth(int64_t mib);

}  // namespace korvald::load
