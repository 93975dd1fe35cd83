#include "load/reference.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace korvald::load {

using cust_error::Error;
using cust_error::Fail;
using Clock = std::chrono::steady_clock;

double MemcpyBandwidth() {
  constexpr size_t kSize = size_t{256} << 20;
  std::vector<char> a(kSize, 1), b(kSize, 2);
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    auto t0 = Clock::now();
    std::memcpy(pass % 2 ? a.data() : b.data(), pass % 2 ? b.data() : a.data(), kSize);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(kSize) / s);
  }
  // Keep the copies observable so that they are not optimised away.
  if (a[kSize / 2] == 7) best += 1;
  return best;
}

cust_error::Result<double> SyncWriteRate(const std::string& dir, int64_t mib) {
  std::filesystem::path p = std::filesystem::path(dir) / "korvald-load-disk-probe";
  int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) return Fail(Error::Io("cannot create " + p.string() + ": " + std::strerror(errno)));
  std::vector<char> block(size_t{1} << 20, 'k');
  auto t0 = Clock::now();
  for (int64_t i = 0; i < mib; ++i) {
    size_t done = 0;
    while (done < block.size()) {
      ssize_t w = ::write(fd, block.data() + done, block.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(fd);
        std::filesystem::remove(p);
        return Fail(Error::Io("write to " + p.string() + " failed"));
      }
      done += static_cast<size_t>(w);
    }
  }
  bool synced = ::fdatasync(fd) == 0;
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  std::filesystem::remove(p);
  if (!synced) return Fail(Error::Io("fdatasync failed"));
  return static_cast<double>(mib << 20) / s;
}

}  // namespace korvald::load
