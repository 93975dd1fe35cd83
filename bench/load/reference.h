// Two physical references taken in the same run as the comparison, so that the servers' figures
// can be read against what the machine itself can do:
//   MemcpyBandwidth  bytes per second of memcpy between two 256 MiB buffers (best of 5 passes)
//   SyncWriteRate    bytes per second of a sequential write of `mib` MiB in 1 MiB writes to a
//                    fresh file in `dir`, fdatasync included; the file is removed afterwards
//
// Thread-safety: each call stands alone.
#pragma once

#include <cstdint>
#include <string>

#include "cust_error/error.h"

namespace korvald::load {

double MemcpyBandwidth();
cust_error::Result<double> SyncWriteRate(const std::string& dir, int64_t mib);

}  // namespace korvald::load
