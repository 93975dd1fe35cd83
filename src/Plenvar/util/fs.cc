/*
 * Wraps POSIX calls for the document store and turns each failure into an Error through SysError,
 * which gives missing paths kind NotFound and other faults kind Io. The Fd guard owns descriptors,
 * so early returns close them. ReplaceFileDurably chains the pieces: MkdirAll for the temporary
 * folder, WriteAll, fsync, close, rename over the target, then SyncDir on the target's parent.
 */
#include "Plenvar/util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "Plenvar/util/default_config.h"

namespace korvald::zelt::util {
namespace {

std::string Reason(int err) {
  std::string r = std::strerror(err);
  // strerror text starts with a capital letter; lowering it gives e.g. "no such file or directory"
  // for the "<op> <path>: <reason>" form.
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

// The parent is found from the text alone: "a/b" gives "a", "/a" gives "/", "a" gives ".", and
// "a/" gives "a".
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Disarms the destructor so a caller that closes the descriptor itself, to check close's result,
  // does not close it twice.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    // write may accept fewer bytes than asked; the loop resends the rest, and EINTR retries.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + Reason(err);
  if (err == ENOENT || err == ENOTDIR) return Error::NotFound(std::move(text));
  return Error::Io(std::move(text));
}

Result<bool> IsExistsFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(SysError("stat", path, errno));
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first lets the two be told
    // apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(SysError("readdirent", dir, err));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    // Some file systems leave d_type unset; lstat then decides, and a failed lstat counts the
    // entry as a file. Because lstat does not follow links, a link to a folder is listed.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string full = dir + "/" + std::string(name);
      if (::lstat(full.c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    if (!is_dir) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = ParentOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted, so a folder created meanwhile by another caller is no error.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", dir, errno));
  }
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(SysError("unlinkat", path, ec.value()));
  return {};
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", dir, errno));
  return {};
}

Status ReplaceFileDurably(const std::string& tmp_dir, const std::string& target,
                          std::string_view bytes, mode_t mode) {
  if (auto s = MkdirAll(tmp_dir, DefaultConfig::DirMode); !s) return s;
  // The pid plus a process-wide counter names the temporary file. O_EXCL refuses an existing name,
  // so up to 100 names are tried before giving up with EEXIST.
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = tmp_dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + ".tmp";
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return Fail(SysError("open", tmp, errno));
  }
  if (raw < 0) return Fail(SysError("open", tmp, EEXIST));
  Fd fd(raw);
  // Once the temporary exists, a failure closes and unlinks it, so no stray .tmp remains and the
  // target is untouched.
  auto fail = [&](Error e) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto s = WriteAll(fd.get(), bytes, tmp); !s) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", tmp, errno));
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  // The rename swaps the target in one step; syncing the parent afterwards makes the new entry
  // itself survive a crash.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", target, err));
  }
  return SyncDir(ParentOf(target));
}

}  // namespace korvald::zelt::util
