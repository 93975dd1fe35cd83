#include "service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace korvald::service {
namespace {

using cust_error::Error;
using cust_error::Fail;

Error SysError(const std::string& what, const std::string& path, int err) {
  return Error::Io(what + " " + path + ": " + std::strerror(err));
}

// The id the holder wrote, or empty. A holder writes it right after it took the lock, so an
// empty file is read again for a moment.
std::string HolderId(int fd) {
  for (int tries = 0; tries < 20; ++tries) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string id;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) id.push_back(buf[i]);
    if (!id.empty() && n > static_cast<ssize_t>(id.size()) && buf[id.size()] == '\n') return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace

cust_error::Status AcquireInstanceLock(const std::string& main_path) {
  const std::string path = main_path + kInstanceLockFile;
  // Never closed: the lock lives as long as the process.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(SysError("open", path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Fail(SysError("lock", path, err));
    }
    const std::string id = HolderId(fd);
    ::close(fd);
    return Fail(Error::Plain("main folder in use by " +
                             (id.empty() ? std::string("another process") : "process " + id) +
                             " (" + path + " is locked)"));
  }
  const std::string id = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    const int err = errno;
    ::close(fd);
    return Fail(SysError("write", path, err));
  }
  return {};
}

}  // namespace korvald::service
