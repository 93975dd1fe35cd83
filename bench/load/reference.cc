#include "load/reference.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "load/percentile.h"
#include "load/wire.h"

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
    // Even passes copy a into b and odd passes copy b into a, and only the fastest of the five
    // passes is kept.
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
  // O_TRUNC empties a probe left by an earlier run, so the write starts from an empty file.
  int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) return Fail(Error::Io("cannot create " + p.string() + ": " + std::strerror(errno)));
  std::vector<char> block(size_t{1} << 20, 'k');
  auto t0 = Clock::now();
  for (int64_t i = 0; i < mib; ++i) {
    size_t done = 0;
    while (done < block.size()) {
      ssize_t w = ::write(fd, block.data() + done, block.size() - done);
      // A write interrupted by a signal is retried; an error or a zero-byte write removes the
      // probe file before failing.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(fd);
        std::filesystem::remove(p);
        return Fail(Error::Io("write to " + p.string() + " failed"));
      }
      done += static_cast<size_t>(w);
    }
  }
  // The clock stops only after fdatasync, so the rate includes flushing. For example, 64 MiB in
  // 0.5 s gives 67108864 / 0.5 = 134217728 bytes per second.
  bool synced = ::fdatasync(fd) == 0;
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  std::filesystem::remove(p);
  if (!synced) return Fail(Error::Io("fdatasync failed"));
  return static_cast<double>(mib << 20) / s;
}

namespace {

// Sends all n bytes and retries after a signal; MSG_NOSIGNAL makes a closed peer a failed send
// rather than SIGPIPE.
bool SendBytes(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Receives exactly n bytes; it returns false on an error or when the peer closes early.
bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A socket listening on 127.0.0.1 on a free port; the port lands in *port.
Result<int> Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address's port is zero, so bind takes a free port, which getsockname then reads back into
  // a.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    auto e = Error::Io(std::string("listen on 127.0.0.1: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return Fail(e);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

cust_error::Result<RoundTrip> LoopbackRoundTrip(int64_t samples, size_t request_bytes) {
  if (samples < 1 || request_bytes < 1)
    return Fail(Error::InvalidArgument("samples and request bytes must be positive"));
  int port = 0;
  auto listener = Listen(&port);
  if (!listener) return Fail(listener.error());
  // The warm-up round trips run but are not recorded: samples=1000 runs 1100 exchanges and keeps
  // the last 1000.
  const int64_t warm = 100;
  // The answering side: reads each request whole and answers with one byte, until the client
  // closes.
  std::thread answer([&, lfd = *listener] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> req(request_bytes);
    char ack = 0;
    // The loop ends when the client closes its socket, because RecvAll then sees the end of the
    // stream.
    while (RecvAll(fd, req.data(), req.size()) && SendBytes(fd, &ack, 1)) {
    }
    ::close(fd);
  });
  auto fd = ConnectTcp("127.0.0.1", port);
  std::vector<double> us;
  bool ok = fd.has_value();
  if (ok) {
    std::vector<char> req(request_bytes, 'k');
    char ack = 0;
    for (int64_t i = 0; i < warm + samples && ok; ++i) {
      auto t0 = Clock::now();
      ok = SendBytes(*fd, req.data(), req.size()) && RecvAll(*fd, &ack, 1);
      auto t1 = Clock::now();
      // Each sample runs from just before the send to just after the one-byte answer arrives.
      if (i >= warm) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    ::close(*fd);
  }
  ::shutdown(*listener, SHUT_RDWR);  // lets accept return when the connect failed
  // The join comes before closing the listener, because the thread's accept uses that descriptor.
  answer.join();
  ::close(*listener);
  if (!fd) return Fail(fd.error());
  if (!ok) return Fail(Error::Io("loopback exchange failed"));
  // With 1000 samples, p50 is the 500th smallest and p99 the 990th smallest.
  return RoundTrip{Percentile(us, 0.50), Percentile(us, 0.99)};
}

cust_error::Result<double> LoopbackBandwidth(int64_t mib) {
  if (mib < 1) return Fail(Error::InvalidArgument("the stream must be at least 1 MiB"));
  int port = 0;
  auto listener = Listen(&port);
  if (!listener) return Fail(listener.error());
  // mib=64 gives 67108864 bytes, sent as 64 blocks of 1 MiB.
  const size_t total = static_cast<size_t>(mib) << 20;
  size_t got = 0;
  std::thread sink([&, lfd = *listener] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<char> buf(size_t{1} << 20);
    for (;;) {
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      // got is written only by the sink thread and read only after the join.
      got += static_cast<size_t>(r);
    }
    ::close(fd);
  });
  auto fd = ConnectTcp("127.0.0.1", port);
  bool ok = fd.has_value();
  Clock::time_point t0 = Clock::now();
  // Closing the socket after the last block is what ends the sink's receive loop.
  if (ok) {
    std::vector<char> block(size_t{1} << 20, 'k');
    for (size_t sent = 0; sent < total && ok; sent += block.size())
      ok = SendBytes(*fd, block.data(), block.size());
    ::close(*fd);
  }
  if (!fd) ::shutdown(*listener, SHUT_RDWR);  // lets accept return when the connect failed
  sink.join();  // the receiver has every byte once it sees the end of the stream
  // Timing ends after the sink has drained, so the figure covers delivery and not just queuing in
  // the socket buffer.
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(*listener);
  if (!fd) return Fail(fd.error());
  // The stream counts as failed unless the sink received exactly total bytes.
  if (!ok || got != total) return Fail(Error::Io("loopback stream failed"));
  return static_cast<double>(total) / s;
}

}  // namespace korvald::load
