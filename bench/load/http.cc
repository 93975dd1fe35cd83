#include "load/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace korvald::load {

using cust_error::Error;
using cust_error::Fail;

namespace {

Status SendAll(int fd, std::string_view b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t w = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Fail(Error::Io(std::string("send: ") + std::strerror(errno)));
    done += static_cast<size_t>(w);
  }
  return {};
}

Result<std::string> ReadToEnd(int fd) {
  std::string all;
  char buf[1 << 16];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::Io(std::string("recv: ") + std::strerror(errno)));
    if (r == 0) return all;
    all.append(buf, static_cast<size_t>(r));
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The body of a reply in the chunked transfer coding: hex size lines, each followed by that
// many bytes and CRLF, up to the chunk of size 0.
Result<std::string> Dechunk(std::string_view in) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t eol = in.find("\r\n", at);
    if (eol == std::string_view::npos) return Fail(Error::Plain("chunked reply cut short"));
    size_t n = 0;
    std::istringstream hex{std::string(in.substr(at, eol - at))};
    if (!(hex >> std::hex >> n)) return Fail(Error::Plain("malformed chunk size"));
    at = eol + 2;
    if (n == 0) return out;
    if (in.size() - at < n + 2) return Fail(Error::Plain("chunked reply cut short"));
    out.append(in.substr(at, n));
    at += n + 2;
  }
}

}  // namespace

Result<HttpReply> HttpCall(const std::string& host, int port, std::string_view method,
                           std::string_view target, std::string_view body) {
  auto fd = ConnectTcp(host, port);
  if (!fd) return Fail(fd.error());
  std::string head = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  Status st = SendAll(*fd, head);
  if (st) st = SendAll(*fd, body);
  auto all = st ? ReadToEnd(*fd) : Result<std::string>(Fail(st.error()));
  ::close(*fd);
  if (!all) return Fail(all.error());

  size_t end = all->find("\r\n\r\n");
  HttpReply reply;
  if (all->rfind("HTTP/1.", 0) != 0 || end == std::string::npos || all->size() < 12)
    return Fail(Error::Plain("malformed HTTP reply"));
  reply.status = std::atoi(all->c_str() + 9);
  std::string headers = Lower(std::string_view(*all).substr(0, end));
  std::string_view rest = std::string_view(*all).substr(end + 4);
  if (headers.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    auto b = Dechunk(rest);
    if (!b) return Fail(b.error());
    reply.body = std::move(*b);
  } else {
    reply.body = std::string(rest);
  }
  return reply;
}

Result<double> PostParts(const std::string& host, int port, const std::string& target,
                         const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::vector<std::string>> parts;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("part-", 0) == 0) entries.push_back(e.path());
  if (ec) return Fail(Error::Io("cannot list " + dir + ": " + ec.message()));
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    std::vector<fs::path> files;
    if (fs::is_directory(p)) {
      for (const auto& f : fs::directory_iterator(p)) files.push_back(f.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(p);
    }
    auto& bodies = parts.emplace_back();
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      if (!in) return Fail(Error::Io("cannot read " + f.string()));
      bodies.push_back(std::move(s).str());
    }
  }
  if (parts.empty()) return Fail(Error::InvalidArgument("no part-* entries in " + dir));

  std::vector<Status> results(parts.size());
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t k = 0; k < parts.size(); ++k) {
    threads.emplace_back([&, k] {
      for (const auto& b : parts[k]) {
        auto r = HttpCall(host, port, "POST", target, b);
        if (!r) {
          results[k] = Fail(r.error());
          return;
        }
        if (r->status / 100 != 2) {
          results[k] = Fail(
              Error::Plain("HTTP " + std::to_string(r->status) + ": " + r->body.substr(0, 300)));
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& r : results)
    if (!r) return Fail(r.error());
  return s;
}

}  // namespace korvald::load
