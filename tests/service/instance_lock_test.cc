// The instance lock of a main folder. flock locks belong to an open file description, so a
// second take in this same process stands for a second server.
#include "service/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/test_dir.h"

namespace korvald::service {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as text; a missing file yields an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first take writes the process id and a newline to the lock file. A second take fails, names
// the holder's id and leaves the file as it was.
TEST(InstanceLockTest, SecondTakerLearnsTheHoldersIdAndChangesNothing) {
  testing::TestDir dir("instance-lock");
  const std::string main = dir.str() + "/";
  ASSERT_TRUE(AcquireInstanceLock(main));
  const std::string id = std::to_string(::getpid()) + "\n";
  EXPECT_EQ(Read(dir / kInstanceLockFile), id);

  auto second = AcquireInstanceLock(main);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("in use by process " + std::to_string(::getpid())),
            std::string::npos)
      << second.error().Message();
  EXPECT_EQ(Read(dir / kInstanceLockFile), id);
}

TEST(InstanceLockTest, StaleIdFromAKilledServerIsReplaced) {
  testing::TestDir dir("instance-lock");
  // The file holds an id and extra text, but no lock is held on it, so taking the lock truncates
  // it and writes only this process's id.
  std::ofstream(dir / kInstanceLockFile) << "999999999\nand more\n";
  ASSERT_TRUE(AcquireInstanceLock(dir.str() + "/"));
  EXPECT_EQ(Read(dir / kInstanceLockFile), std::to_string(::getpid()) + "\n");
}

TEST(InstanceLockTest, SymlinkUnderTheNameIsNotFollowed) {
  testing::TestDir dir("instance-lock");
  std::ofstream(dir / "victim") << "victim";
  // With a symlink at the lock's name, taking the lock fails and the target file's content stays
  // "victim".
  fs::create_symlink(dir / "victim", dir / kInstanceLockFile);
  EXPECT_FALSE(AcquireInstanceLock(dir.str() + "/"));
  EXPECT_EQ(Read(dir / "victim"), "victim");
}

}  // namespace
}  // namespace korvald::service
