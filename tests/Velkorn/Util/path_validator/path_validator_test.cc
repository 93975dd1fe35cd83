#include "Velkorn/Util/path_validator/path_validator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/test_dir.h"

namespace korvald::path_validator {
namespace {

namespace fs = std::filesystem;

// Folders match by whole path component, except lib, which also matches lib64 and library by
// prefix, so /variable and /optical pass. Paths are judged after "." and ".." are resolved, so
// /home/../etc is refused.
TEST(ValidPathTest, Table) {
  struct Case {
    const char* path;
    bool valid;
  } cases[] = {
      {"/", true},
      {"/home/user/base", true},
      {"/mnt/data", true},
      {"/variable", true},  // only "lib*" matches by prefix
      {"/optical/x", true},
      {"/var/data", false},
      {"/var", false},
      {"/var/", false},
      {"//var//data", false},
      {"/library/x", false},
      {"/lib", false},
      {"/lib64/x", false},
      {"/tmp", false},
      {"/lost+found/a", false},
      {"/home/../etc/passwd", false},
      {"/./usr/x", false},
      {"/opt/korvald/config.db.json", false},
      {"/home/x/../../root", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPath(c.path), c.valid) << c.path;
}

// The working folder is restored before any check runs, so a failure cannot leave later tests in
// the test folder.
TEST(ValidPathTest, RelativePathsFollowTheWorkingFolder) {
  testing::TestDir dir("validpath");
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  bool here = ValidPath("config.db.json");
  // Enough ".." segments to reach / from the test folder lead into /etc, which is refused.
  bool up_to_etc = ValidPath("../../../../../../../../../../etc/x");
  fs::current_path(before);
  EXPECT_TRUE(here);
  EXPECT_FALSE(up_to_etc);
}

// Base folders must stay out of the main folder's cfg/, log/ and client/, however the path is
// spelled: through "..", doubled separators or a symlink that points inside.
TEST(InMainReservedFolderTest, CatchesEverySpellingOfTheReservedFolders) {
  // InMainReservedFolder is judged after "..", doubled separators and symlinks are resolved, for
  // both the path and the main folder.
  testing::TestDir dir("reserved");
  fs::path main = dir / "main";
  fs::create_directories(main / "cfg");
  fs::create_directories(main / "log");
  fs::create_directories(dir / "elsewhere");
  // link-to-cfg points into main/cfg and link-to-main at main itself, so paths through either
  // resolve into the reserved folders.
  fs::create_directory_symlink(main / "cfg", dir / "link-to-cfg");
  fs::create_directory_symlink(main, dir / "link-to-main");

  struct Case {
    fs::path path;
    bool reserved;
  } cases[] = {
      {main / "cfg", true},
      {main / "cfg/", true},
      {main / "cfg" / "main.cfg", true},
      {main / "log" / "new-base", true},
      {main / "client" / "x", true},  // need not exist
      {main / "data" / ".." / "cfg", true},
      {dir.str() + "//main//log", true},
      {dir / "link-to-cfg" / "b", true},
      {dir / "link-to-main" / "client", true},
      {main, false},
      {main / "cfgx", false},
      {main / "data" / "base1", false},
      {dir / "elsewhere", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InMainReservedFolder(c.path.string(), main), c.reserved) << c.path;
  }
  // The main folder named through a symlink is the same folder.
  EXPECT_TRUE(InMainReservedFolder((main / "cfg").string(), dir / "link-to-main"));
}

}  // namespace
}  // namespace korvald::path_validator
