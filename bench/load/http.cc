/*
 * A blocking HTTP/1.1 client for the load tool. HttpCall opens one connection per request, sends
 * it with Connection: close, and reads the status line and headers. It then reads the body by
 * chunked coding, by Content-Length, or up to the end of the stream, handing it to a sink or
 * collecting it in the reply. ReplyReader buffers received bytes behind a read position that
 * Until, Need, Take and Skip advance, and ReadBody drives it from the lower-cased header block.
 * HttpParts runs one thread per request at once and sums bytes and wall time. PostParts posts
 * pre-read part-* files, one thread per part, then can poll a count query until the expected text
 * appears.
 */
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

// send may take fewer bytes than asked, so it loops until all are sent. EINTR is retried.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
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

// Casting to unsigned char first keeps tolower defined for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The bytes of one reply as they arrive: a server may keep the connection open after the reply
// whatever the request asked, so the reply's own framing says where it ends.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  // Receives until `n` bytes lie after the read position; false at the end of the stream.
  Result<bool> Need(size_t n) {
    // Bytes received while waiting stay buffered. It returns false if the stream ends with fewer
    // than n bytes after pos_.
    while (buf_.size() - pos_ < n) {
      auto more = Receive();
      if (!more) return Fail(more.error());
      if (!*more) return false;
    }
    return true;
  }
  // The text up to the next `delim` (which is consumed), receiving as needed.
  Result<std::string> Until(std::string_view delim) {
    size_t scanned = 0;  // bytes after pos_ known to hold no delimiter start
    for (;;) {
      size_t at = buf_.find(delim, pos_ + scanned);
      if (at != std::string::npos) {
        std::string out = buf_.substr(pos_, at - pos_);
        pos_ = at + delim.size();
        return out;
      }
      size_t left = buf_.size() - pos_;
      // A delimiter may be split across receives, so the next search starts delim.size() - 1 bytes
      // before the end. Example: "\r\n\r\n" with 10 bytes left restarts at pos_ + 7. The offset is
      // relative to pos_, so it stays valid when Receive compacts the buffer.
      scanned = left < delim.size() ? 0 : left - delim.size() + 1;
      auto more = Receive();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(Error::Plain("HTTP reply cut short"));
    }
  }
  // Hands n bytes to `sink`. REQUIRES: Need(n) held.
  Status Take(size_t n, const BodySink& sink) {
    // The view points into buf_ and is valid only during the sink call. The position advances even
    // when the sink fails.
    Status st = sink(std::string_view(buf_).substr(pos_, n));
    pos_ += n;
    return st;
  }
  void Skip(size_t n) { pos_ += n; }
  // Everything up to the end of the stream, as it arrives.
  Status TakeRest(const BodySink& sink) {
    for (;;) {
      // It first hands over what is already buffered (possibly nothing), then each new chunk, and
      // succeeds at the end of the stream.
      if (auto st = Take(buf_.size() - pos_, sink); !st) return st;
      auto more = Receive();
      if (!more) return Fail(more.error());
      if (!*more) return {};
    }
  }

 private:
  Result<bool> Receive() {
    // Once more than 1 MiB has been taken, the taken bytes are erased, so a long body does not
    // keep the whole reply in memory.
    if (pos_ > (size_t{1} << 20)) {  // keep the buffer short: drop what was taken
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[1 << 16];
    for (;;) {
      // Reads up to 64 KiB. A return of 0 means the peer closed; appending zero bytes changes
      // nothing, and false is returned.
      ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error::Io(std::string("recv: ") + std::strerror(errno)));
      buf_.append(chunk, static_cast<size_t>(r));
      return r > 0;
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// A header's value from the lower-cased header block, or empty.
std::string Header(const std::string& headers, std::string_view name) {
  // The key starts with CRLF, so it matches only at a line start, and the name must be lower-case.
  // HttpCall appends CRLF to the block, so the last header's value also ends at a CRLF. Example:
  // "\r\ncontent-length: 12\r\n" gives "12". Leading spaces are stripped, trailing ones are not.
  std::string key = "\r\n" + std::string(name) + ":";
  size_t at = headers.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = headers.find("\r\n", at);
  std::string v = headers.substr(at, end == std::string::npos ? std::string::npos : end - at);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

// The body after the header block: in the chunked coding (hex size lines, each followed by that
// many bytes and CRLF, up to the chunk of size 0 and the trailers' empty line), of a stated
// length, or up to the end of the stream.
Status ReadBody(ReplyReader& in, const std::string& headers, const BodySink& body) {
  if (Header(headers, "transfer-encoding").find("chunked") != std::string::npos) {
    for (;;) {
      auto line = in.Until("\r\n");
      if (!line) return Fail(line.error());
      char* end = nullptr;
      // Parsing stops at the first non-hex character, so "1a;x" gives 26 and chunk extensions are
      // ignored. A line with no hex digit is an error.
      unsigned long long n = std::strtoull(line->c_str(), &end, 16);
      if (end == line->c_str()) return Fail(Error::Plain("malformed chunk size"));
      if (n == 0) break;
      // The n bytes plus the CRLF that ends the chunk.
      auto got = in.Need(n + 2);
      if (!got) return Fail(got.error());
      if (!*got) return Fail(Error::Plain("chunked reply cut short"));
      if (auto st = in.Take(n, body); !st) return st;
      in.Skip(2);
    }
    // Trailer lines are read and discarded up to the empty line.
    for (;;) {  // trailers, up to the empty line
      auto line = in.Until("\r\n");
      if (!line) return Fail(line.error());
      if (line->empty()) return {};
    }
  }
  std::string length = Header(headers, "content-length");
  // Without a length, the body runs to the end of the stream, which Connection: close makes the
  // server send.
  if (length.empty()) return in.TakeRest(body);
  // A non-numeric length parses as 0, giving an empty body.
  size_t n = std::strtoull(length.c_str(), nullptr, 10);
  auto got = in.Need(n);
  if (!got) return Fail(got.error());
  if (!*got) return Fail(Error::Plain("HTTP reply cut short"));
  return in.Take(n, body);
}

}  // namespace

Result<HttpReply> HttpCall(const std::string& host, int port, std::string_view method,
                           std::string_view target, std::string_view body, const BodySink& sink) {
  auto fd = ConnectTcp(host, port);
  if (!fd) return Fail(fd.error());
  std::string head = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  // A Content-Length header is sent only with a non-empty body.
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  HttpReply reply;
  Status st = SendAll(*fd, head);
  if (st) st = SendAll(*fd, body);
  ReplyReader in(*fd);
  Result<std::string> status_and_headers =
      st ? in.Until("\r\n\r\n") : Result<std::string>(Fail(st.error()));
  if (status_and_headers) {
    // The prefix check plus at least 12 characters make offset 9 the status code. Example:
    // "HTTP/1.1 200 OK" gives atoi("200 OK") = 200.
    if (status_and_headers->rfind("HTTP/1.", 0) != 0 || status_and_headers->size() < 12) {
      st = Fail(Error::Plain("malformed HTTP reply"));
    } else {
      reply.status = std::atoi(status_and_headers->c_str() + 9);
      auto keep = [&reply](std::string_view b) -> Status {
        reply.body.append(b);
        return {};
      };
      // Values are lower-cased as well, so "Chunked" matches. When a sink is given, the body goes
      // only to the sink and reply.body stays empty.
      st = ReadBody(in, Lower(*status_and_headers) + "\r\n", sink ? sink : BodySink(keep));
    }
  } else {
    st = Fail(status_and_headers.error());
  }
  ::close(*fd);
  // The socket is closed on every path after a successful connect, before any error is returned.
  if (!st) return Fail(st.error());
  return reply;
}

namespace {

// Any status outside 200..299 becomes an error carrying up to 300 characters of the body.
Status Checked(const Result<HttpReply>& r) {
  if (!r) return Fail(r.error());
  if (r->status / 100 != 2)
    return Fail(Error::Plain("HTTP " + std::to_string(r->status) + ": " + r->body.substr(0, 300)));
  return {};
}

}  // namespace

// Each thread writes only its own slot of results and received, so no lock is needed. The time
// runs from before the first thread starts to the last join. The first failure in request order is
// returned and the byte figures are discarded.
Result<PartsFigures> HttpParts(const std::string& host, int port,
                               const std::vector<PartRequest>& requests) {
  PartsFigures f;
  std::vector<Status> results(requests.size());
  std::vector<int64_t> received(requests.size());
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t k = 0; k < requests.size(); ++k) {
    threads.emplace_back([&, k] {
      const PartRequest& rq = requests[k];
      BodySink count = [&](std::string_view b) -> Status {
        received[k] += static_cast<int64_t>(b.size());
        return rq.sink ? rq.sink(b) : Status{};
      };
      results[k] = Checked(
          HttpCall(host, port, rq.body.empty() ? "GET" : "POST", rq.target, rq.body, count));
    });
  }
  for (auto& t : threads) t.join();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (size_t k = 0; k < requests.size(); ++k) {
    if (!results[k]) return Fail(results[k].error());
    f.bytes_sent += static_cast<int64_t>(requests[k].body.size());
    f.bytes_received += received[k];
  }
  return f;
}

Result<PostFigures> PostParts(const std::string& host, int port, const std::string& target,
                              const std::string& dir, const CountQuery* count) {
  namespace fs = std::filesystem;
  std::vector<std::vector<std::string>> parts;
  std::error_code ec;
  std::vector<fs::path> entries;
  // Only entries named part-* are used, sorted by path. A directory's files, also sorted, become
  // separate bodies of that part. A plain file is one body.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("part-", 0) == 0) entries.push_back(e.path());
  if (ec) return Fail(Error::Io("cannot list " + dir + ": " + ec.message()));
  std::sort(entries.begin(), entries.end());
  PostFigures f;
  // All bodies are read into memory before the clock starts, so post_s leaves out disk reads.
  for (const auto& p : entries) {
    std::vector<fs::path> files;
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p)) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(p);
    }
    auto& bodies = parts.emplace_back();
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      if (!in) return Fail(Error::Io("cannot read " + file.string()));
      bodies.push_back(std::move(s).str());
      f.bytes += static_cast<int64_t>(bodies.back().size());
    }
  }
  if (parts.empty()) return Fail(Error::InvalidArgument("no part-* entries in " + dir));

  std::vector<Status> results(parts.size());
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&t0] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<std::thread> threads;
  for (size_t k = 0; k < parts.size(); ++k) {
    // Parts post at once, but each part's bodies go in order, and the part stops at its first
    // failure.
    threads.emplace_back([&, k] {
      for (const auto& b : parts[k])
        if (!(results[k] = Checked(HttpCall(host, port, "POST", target, b)))) return;
    });
  }
  for (auto& t : threads) t.join();
  f.post_s = since();
  for (auto& r : results)
    if (!r) return Fail(r.error());
  if (count == nullptr) return f;
  // Repeats an optional flush GET and the count query, every 50 ms, until the count reply contains
  // `expect`. It gives up 120 s after posting ended. counted_s uses the same start as post_s, so
  // it includes the posting time.
  for (;;) {
    if (!count->flush_target.empty()) {
      auto st = Checked(HttpCall(host, port, "GET", count->flush_target, ""));
      if (!st) return Fail(st.error().WithContext("flush request"));
    }
    auto r = HttpCall(host, port, count->body.empty() ? "GET" : "POST", count->target, count->body);
    if (auto st = Checked(r); !st) return Fail(st.error().WithContext("count query"));
    if (r->body.find(count->expect) != std::string::npos) break;
    if (since() > f.post_s + 120)
      return Fail(Error::Plain("rows acknowledged but not counted after 120 s; last count reply: " +
                               r->body.substr(0, 300)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  f.counted_s = since();
  return f;
}

}  // namespace korvald::load
