/*
 * Implements File and Env over POSIX calls: pread and pwrite loop until the whole span is done,
 * and the default Env opens, renames, unlinks, syncs folders and lists entries. Every system
 * failure goes through SysError, which maps ENOENT to NotFound and anything else to an I/O error,
 * so callers can tell a missing file from one the system refused. End of file is a NotFound error
 * with the exact text "EOF".
 */
#include "base_fs/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace korvald::base_fs {

Error EofError() { return Error::NotFound("EOF"); }
// Kind and text must both match, so a NotFound from a missing file is never taken for end of file.
bool IsEof(const Error& e) { return e.kind() == Error::Kind::kNotFound && e.Message() == "EOF"; }

Error SysError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lowercases the first letter so the reason reads as one phrase after the colon.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  std::string text = op + " " + path + ": " + reason;
  if (err == ENOENT) return Error::NotFound(text);
  return Error::Io(text);
}

Status CreateEmptyFile(const std::string& path) {
  // O_TRUNC empties an existing file; the descriptor is closed at once, and a failed close is
  // still reported.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return cust_error::Fail(SysError("open", path, errno));
  if (::close(fd) != 0) return cust_error::Fail(SysError("close", path, errno));
  return {};
}

Result<std::vector<uint8_t>> File::ReadAll() {
  auto size = Size();
  if (!size) return cust_error::Fail(size.error());
  // The buffer is sized from Size first; an empty file skips ReadAt and gives an empty vector, and
  // a file that shrinks in between makes ReadAt fail with EOF.
  std::vector<uint8_t> buf(static_cast<size_t>(*size));
  if (!buf.empty()) {
    if (auto st = ReadAt(buf, 0); !st) return cust_error::Fail(st.error());
  }
  return buf;
}

namespace {

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (int fd = fd_.load(); fd >= 0) ::close(fd);
  }

  Status ReadAt(std::span<uint8_t> dst, int64_t off) override {
    const int fd = fd_.load();
    // A closed file holds -1, so any call after Close fails here instead of touching a descriptor
    // number.
    if (fd < 0) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
    size_t done = 0;
    while (done < dst.size()) {
      ssize_t n =
          ::pread(fd, dst.data() + done, dst.size() - done, off + static_cast<int64_t>(done));
      if (n < 0) {
        // An interrupted call is retried; a short read only advances done and asks for the rest at
        // the next offset.
        if (errno == EINTR) continue;
        return cust_error::Fail(SysError("read", path_, errno));
      }
      // Zero bytes before the span is full means the file ended: this is the IsEof error.
      if (n == 0) return cust_error::Fail(EofError());
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Status WriteAt(std::span<const uint8_t> src, int64_t off) override {
    const int fd = fd_.load();
    if (fd < 0) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
    size_t done = 0;
    while (done < src.size()) {
      ssize_t n =
          ::pwrite(fd, src.data() + done, src.size() - done, off + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return cust_error::Fail(SysError("write", path_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Result<int64_t> Size() override {
    const int fd = fd_.load();
    if (fd < 0) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
    struct stat st;
    if (::fstat(fd, &st) != 0) return cust_error::Fail(SysError("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  Status Truncate(int64_t size) override {
    const int fd = fd_.load();
    if (fd < 0) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
    if (::ftruncate(fd, size) != 0) return cust_error::Fail(SysError("truncate", path_, errno));
    return {};
  }

  Status Sync() override {
    const int fd = fd_.load();
    if (fd < 0) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
    if (::fsync(fd) != 0) return cust_error::Fail(SysError("sync", path_, errno));
    return {};
  }

  Status Close() override {
    // exchange lets only one Close get the descriptor; a second one sees -1 and fails instead of
    // closing twice.
    int fd = fd_.exchange(-1);
    if (fd < 0) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
    if (::close(fd) != 0) return cust_error::Fail(SysError("close", path_, errno));
    return {};
  }

 private:
  std::atomic<int> fd_;  // -1 once closed; a use after Close fails instead of racing
  std::string path_;
};

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, Mode mode) override {
    int flags = O_RDWR | O_CLOEXEC;
    if (mode == Mode::kReadWriteCreate) flags |= O_CREAT;
    // Without kReadWriteCreate there is no O_CREAT, so a missing file fails with ENOENT, which
    // SysError turns into NotFound.
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return cust_error::Fail(SysError("open", path, errno));
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return cust_error::Fail(SysError("rename", from, errno));
    }
    return {};
  }
  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return cust_error::Fail(SysError("remove", path, errno));
    return {};
  }
  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  Status SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return cust_error::Fail(SysError("open", dir, errno));
    int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return cust_error::Fail(SysError("sync", dir, err));
    return {};
  }
  Result<std::vector<std::string>> List(const std::string& dir) override {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return names;
      return cust_error::Fail(SysError("open", dir, errno));
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // readdir also yields the folder itself and its parent; both are dropped.
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return names;
  }
};

}  // namespace

Env* Env::Default() {
  static PosixEnv env;
  return &env;
}

}  // namespace korvald::base_fs
