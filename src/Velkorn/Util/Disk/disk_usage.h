// DiskUsage: the file-system figures of the volume that holds a path, for the free-space checks
// of base creation and size changes.
//
// Thread-safety: a value type; NewDiskUsage queries the file system and shares nothing.
#pragma once

#include <cstdint>
#include <string>

namespace korvald::disk {

struct DiskUsage {
  uint64_t Blocks = 0;       // total data blocks
  uint64_t FreeBlocks = 0;   // free blocks, those reserved for the administrator included
  uint64_t AvailBlocks = 0;  // free blocks an unprivileged process may use
  uint64_t BlockSize = 0;    // bytes per block

  // Free blocks times block size (reserved blocks included).
  uint64_t Free() const { return FreeBlocks * BlockSize; }
};

// The figures of the volume holding path; a failed query leaves every figure 0.
DiskUsage NewDiskUsage(const std::string& path);

}  // namespace korvald::disk
