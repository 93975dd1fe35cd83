/*
 * Decides where a backup may write its file and whether an existing file there may be replaced.
 * BackupFilePath accepts a single plain file name in a folder that, once resolved, is neither the
 * main folder, a reserved folder under it, nor inside any registered base's folder. BaseFolders
 * copies the registry's paths under its shared lock and resolves them only after letting the lock
 * go. CheckReplaceable opens the target without following symlinks and reads its first bytes to
 * tell a backup file from anything else.
 */
#include "Velkorn/backup_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "Velkorn/backup_format.h"
#include "Velkorn/bases.h"
#include "Velkorn/velkorn_open.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;
namespace pv = path_validator;
using cust_error::Error;
using cust_error::Fail;

bool PlainName(const std::string& name) {
  // The two-character string holds both '/' and NUL, so a name with an embedded NUL is refused
  // too; std::string("/\0") alone would stop at the NUL and hold only '/'.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// The folders of the registered bases, resolved.
std::vector<fs::path> BaseFolders() {
  // Paths are copied under the lock and resolved after it is released, so resolving, which touches
  // the disk, never runs while the registry lock is held.
  std::vector<std::string> paths;
  {
    std::shared_lock lk(Bases.mtx);
    for (const auto& [name, base] : Bases.List) paths.push_back(base->Path);
  }
  std::vector<fs::path> out;
  for (const std::string& p : paths) {
    auto folder = BaseFolder(p);
    // A path for which BaseFolder yields nothing, or whose folder does not resolve, is skipped and
    // so restricts nothing.
    if (!folder) continue;
    if (auto r = pv::Resolved(*folder)) out.push_back(std::move(*r));
  }
  return out;
}

bool AllowedFolder(const std::string& folder) {
  if (!pv::ValidPath(folder)) return false;
  auto resolved = pv::Resolved(folder);
  auto main = pv::Resolved(config::MainPath);
  // When either path fails to resolve, the folder is refused.
  if (!resolved || !main) return false;
  // ValidPath is checked again on the resolved form, so a symlink that leads into a reserved top
  // folder is caught even when the given text passed.
  if (!pv::ValidPath(resolved->string()) || *resolved == *main ||
      pv::InMainReservedFolder(resolved->string(), *main)) {
    return false;
  }
  for (const fs::path& base : BaseFolders()) {
    if (pv::IsWithin(*resolved, base)) return false;
  }
  return true;
}

}  // namespace

cust_error::Result<std::string> BackupFilePath(const std::string& folder, const std::string& name) {
  if (!PlainName(name) || !AllowedFolder(folder)) return Fail(cust_error::IncorrectTaskBackupPath);
  // The folder keeps its symlinks and is only cleaned lexically: "/a/x/../b" with name "f" gives
  // "/a/b/f".
  return fs::path(folder).lexically_normal().string() + "/" + name;
}

cust_error::Status CheckReplaceable(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symlink, which then lands in the refusal below; O_NONBLOCK
  // keeps the open of a FIFO from blocking.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file passes on an open error; a permission error or any other failure is
    // refused.
    if (errno == ENOENT) return {};
    return Fail(Error::Plain(path + ": not a backup file"));
  }
  struct stat st {};
  uint8_t head[kBackupVersionSize];
  bool backup = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // An empty regular file passes without a read; any other must yield exactly kBackupVersionSize
  // bytes at offset 0 that GetU64 turns into kBackupVersion, so a shorter file fails.
  if (backup && st.st_size != 0) {
    backup = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
             util::GetU64(head) == kBackupVersion;
  }
  ::close(fd);
  if (!backup) return Fail(Error::Plain(path + ": not a backup file"));
  return {};
}

}  // namespace korvald::velkorn
