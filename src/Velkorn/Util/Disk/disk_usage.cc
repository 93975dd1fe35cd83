/*
 * Fills DiskUsage from one statfs call on the volume that holds the path.
 */
#include "Velkorn/Util/Disk/disk_usage.h"

#include <sys/statfs.h>

namespace korvald::disk {

DiskUsage NewDiskUsage(const std::string& path) {
  DiskUsage u;
  struct statfs st;
  // On failure the zero-filled record is returned, so Free() reports 0.
  if (::statfs(path.c_str(), &st) != 0) return u;
  u.Blocks = static_cast<uint64_t>(st.f_blocks);
  u.FreeBlocks = static_cast<uint64_t>(st.f_bfree);
  u.AvailBlocks = static_cast<uint64_t>(st.f_bavail);
  u.BlockSize = static_cast<uint64_t>(st.f_bsize);
  return u;
}

}  // namespace korvald::disk
