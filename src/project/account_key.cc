/*
 * Finds the account store key and, on a first start only, makes it. The environment variable wins
 * over the file. The key file in the main folder comes next. A new random key is made only when
 * neither exists and the accounts collection is empty. AccountStoreKey drives the lookup:
 * RandomKey fills the key from getrandom, CreateKeyFile publishes it through a temporary file and
 * a hard link, and ReadKeyFile checks an existing file's size. A start that loses the race to
 * create the file reads the file the other start wrote, so both use the same key.
 */
#include "project/account_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Plenvar/util/fs.h"
#include "Velkorn/logger/logger.h"

namespace korvald::project {
namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

// Joins with exactly one slash; an empty folder leaves the name relative to the working directory,
// e.g. "data" and "account.key" give "data/account.key".
std::string InFolder(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The folder whose entry list is synced after the link; an empty main folder means the working
// directory.
std::string FolderOf(const std::string& main_folder) {
  return main_folder.empty() ? "." : main_folder;
}

// Only the source and the length go into the text, never the key bytes.
Error WrongSize(const std::string& source, size_t size) {
  return Error::InvalidArgument("the account store key from " + source + " must be exactly " +
                                std::to_string(kAccountKeySize) + " bytes, found " +
                                std::to_string(size) + " (a trailing line break counts)");
}

Result<std::string> RandomKey() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[kAccountKeySize];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from where it stopped;
  // EINTR retries instead of failing.
  while (got < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Io("the random source failed while making the account store key"));
    }
    got += static_cast<size_t>(n);
  }
  std::string key(kAccountKeySize, '\0');
  // Each byte picks one of 64 printable characters, so the file holds text with no line break.
  for (size_t i = 0; i < kAccountKeySize; ++i) key[i] = kAlphabet[bytes[i] % 64];  // 256 % 64 == 0
  return key;
}

// Writes the new key file without ever leaving a partial one: a temporary file (mode 0600),
// synced, then linked to its name (which fails if another start made it first).
Result<bool> CreateKeyFile(const std::string& main_folder, const std::string& path,
                           const std::string& key) {
  // The process id in the temporary name keeps two starting processes from writing the same
  // temporary file.
  std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(zelt::util::SysError("open", tmp, errno));
  // O_TRUNC on a file already at that name keeps its old mode, so fchmod sets 0600 explicitly.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  // errno is kept before close, which can overwrite it.
  int err = errno;
  // close runs even after a failed step, and its own failure also counts.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(zelt::util::SysError("write", tmp, err));
  }
  // Unlike rename, link fails with EEXIST when the name exists, so an existing key file is never
  // replaced.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    // false tells the caller that another start created the file first.
    if (err == EEXIST) return false;
    return Fail(zelt::util::SysError("link", path, err));
  }
  ::unlink(tmp.c_str());
  // Syncing the folder makes the new directory entry durable, not only the file contents.
  if (auto s = zelt::util::SyncDir(FolderOf(main_folder)); !s) return Fail(s.error());
  return true;
}

Result<std::string> ReadKeyFile(const std::string& path) {
  struct stat st;
  // A failed stat only skips the warning; ReadFile below reports the error.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    LOG_WARNING("the account store key file", path,
                "can be read by other users; restrict it to mode 0600");
  }
  auto key = zelt::util::ReadFile(path);
  if (!key) return Fail(key.error());
  // The size must match exactly: a 32-byte key followed by a line break is 33 bytes and is
  // refused.
  if (key->size() != kAccountKeySize) return Fail(WrongSize(path, key->size()));
  return key;
}

}  // namespace

Result<std::string> AccountStoreKey(const std::string& main_folder, bool udl_has_documents) {
  const std::string env_name(kAccountKeyEnv);
  // When the variable is set, the file is not looked at, even if it exists.
  if (const char* env = std::getenv(env_name.c_str()); env != nullptr) {
    std::string key = env;
    if (key.size() != kAccountKeySize) {
      return Fail(WrongSize("the environment variable " + env_name, key.size()));
    }
    return key;
  }
  const std::string path = InFolder(main_folder, kAccountKeyFile);
  auto exists = zelt::util::IsExistsFile(path);
  if (!exists) return Fail(exists.error());
  // A failed existence check stops the start rather than counting as a missing file.
  if (*exists) return ReadKeyFile(path);
  // A fresh key here would leave the stored accounts unreadable, so this case fails instead.
  if (udl_has_documents) {
    return Fail(Error::NotFound(
        "the account store key is missing: the accounts collection \"udl\" holds documents, but "
        "neither the environment variable " +
        env_name + " nor the file " + path +
        " is set; restore the key file that was backed up with the data"));
  }
  auto key = RandomKey();
  if (!key) return key;
  auto created = CreateKeyFile(main_folder, path, *key);
  if (!created) return Fail(created.error());
  if (!*created) return ReadKeyFile(path);  // made by another start meanwhile
  LOG_INFO("created the account store key file", path,
           "(mode 0600); back it up together with the data");
  return key;
}

}  // namespace korvald::project
