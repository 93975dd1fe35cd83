// Fresh folders for tests that touch files. They lie under $KORVALD_TEST_ROOT (default
// /mnt/korvald-tests), never under /tmp, since the server refuses paths under reserved folders.
#pragma once

#include <filesystem>
#include <string>

namespace korvald::testing {

// The root of all test folders, created when missing.
std::filesystem::path TestRoot();

// A new empty folder under the root, removed (with its contents) when the object goes away.
class TestDir {
 public:
  explicit TestDir(const std::string& hint = "t");
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvald::testing
