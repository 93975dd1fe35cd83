/*
 * Tests NewDiskUsage, which reports the block size, block count, free blocks and available blocks
 * of the volume holding a path. Free() is FreeBlocks × BlockSize. A path that does not exist gives
 * zero figures rather than an error.
 */
#include "Velkorn/Util/Disk/disk_usage.h"

#include <gtest/gtest.h>

#include "testing/test_dir.h"

namespace korvald::disk {
namespace {

TEST(DiskUsageTest, FiguresOfAVolumeAndOfAFailedQuery) {
  testing::TestDir dir("disk");
  DiskUsage u = NewDiskUsage(dir.str());
  EXPECT_GT(u.BlockSize, 0u);
  EXPECT_GT(u.Blocks, 0u);
  // Available blocks never exceed free ones.
  EXPECT_GE(u.FreeBlocks, u.AvailBlocks);
  EXPECT_EQ(u.Free(), u.FreeBlocks * u.BlockSize);

  DiskUsage none = NewDiskUsage((dir / "missing").string());
  EXPECT_EQ(none.Blocks, 0u);
  EXPECT_EQ(none.Free(), 0u);
}

}  // namespace
}  // namespace korvald::disk
