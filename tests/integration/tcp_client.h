// A blocking TCP client of the server's binary protocol for the integration tests: the password
// login, commands answered by an acknowledgement or by a data packet (either may be an error
// packet instead), a reader of the fields of a reply, and byte builders for requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/hash.h"
#include "users/user.h"

namespace korvald::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes I64(int64_t v) {
  Bytes b(8);
  util::PutI64(b.data(), v);
  return b;
}
inline Bytes I16(int16_t v) {
  Bytes b(2);
  util::PutI16(b.data(), v);
  return b;
}
inline Bytes U32(uint32_t v) {
  Bytes b(4);
  util::PutU32(b.data(), v);
  return b;
}
// A text field: 4-byte length, then the bytes.
inline Bytes Text(const std::string& s) {
  return Cat({U32(static_cast<uint32_t>(s.size())), Bytes(s.begin(), s.end())});
}

// A request: the command code, the payload's 4-byte length, the payload.
inline Bytes Request(uint8_t code, const Bytes& payload) {
  return Cat({{code}, U32(static_cast<uint32_t>(payload.size())), payload});
}

// One reply: ok with the data packet's payload (empty for an acknowledgement), or the text of
// an error packet.
struct Reply {
  bool ok = false;
  Bytes payload;
  std::string error;
};

// Reads reply fields front to back; a read past the end sets `bad` and gives zeros.
class FieldReader {
 public:
  explicit FieldReader(const Bytes& b) : b_(b) {}
  int64_t I64() { return Take(8) ? util::GetI64(&b_[at_ - 8]) : 0; }
  uint32_t U32() { return Take(4) ? util::GetU32(&b_[at_ - 4]) : 0; }
  uint8_t Byte() { return Take(1) ? b_[at_ - 1] : 0; }
  Bytes Raw(size_t n) {
    if (!Take(n)) return {};
    return Bytes(b_.begin() + static_cast<std::ptrdiff_t>(at_ - n),
                 b_.begin() + static_cast<std::ptrdiff_t>(at_));
  }
  std::string Text() {
    Bytes r = Raw(U32());
    return std::string(r.begin(), r.end());
  }
  bool AtEnd() const { return at_ == b_.size(); }
  bool bad = false;

 private:
  bool Take(size_t n) {
    if (bad || b_.size() - at_ < n) {
      bad = true;
      return false;
    }
    at_ += n;
    return true;
  }
  const Bytes& b_;
  size_t at_ = 0;
};

class TcpClient {
 public:
  // Every receive gives up after `timeout_s` seconds. With `from`, the connection leaves from that
  // loopback address (127.0.0.2, ...), so that the server sees another client address; "::1"
  // connects over IPv6 (to a server listening on "::").
  explicit TcpClient(int port, int timeout_s = 5, const char* from = nullptr) {
    const bool v6 = from && std::string(from) == "::1";
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      return;
    }
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool ok() const { return ok_; }
  // The client's own port: the one the server logs for this connection.
  int LocalPort() const {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    // The port lies at the same place in both address forms.
    return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  }

  void Send(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Exactly n bytes (fewer when the stream ends or the timeout passes).
  Bytes Recv(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // A whole data or error packet as received: type byte, 4-byte length, body.
  Bytes RecvPacket() {
    Bytes head = Recv(5);
    if (head.size() != 5) return head;
    return Cat({head, Recv(util::GetU32(&head[1]))});
  }
  // Ends the connection with a reset (RST) instead of a FIN: the server's pending read fails with
  // "connection reset" and its next write fails.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // True when the server closed the connection.
  bool Closed() {
    uint8_t b;
    return ::recv(fd_, &b, 1, 0) == 0;
  }
  // True when the server has closed (or reset) the connection by now; what it sent before is
  // passed over. Does not wait.
  bool ClosedNow() {
    uint8_t b[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  // The challenge for `login`: its salt and one-time key (both empty when it fails).
  std::pair<std::string, std::string> Challenge(const std::string& login) {
    Send(Cat({{0}, Text(login)}));
    Bytes head = Recv(5);
    if (head.size() != 5 || head[0] != 0) return {};
    Bytes body = Recv(util::GetU32(&head[1]));
    std::string text(body.begin(), body.end());
    return {text.substr(0, text.find('\0')), text.substr(text.find('\0') + 1)};
  }
  // Sends `answer` to the last challenge: the session key, or empty (`*error` the refusal's text).
  std::string Answer(const std::string& answer, std::string* error = nullptr) {
    Send(Cat({{1}, Text(answer)}));
    Bytes reply = RecvPacket();
    if (reply.size() < 9) return {};
    const Bytes body(reply.begin() + 5, reply.end());
    FieldReader f(body);
    std::string text = f.Text();
    if (reply[0] != 0) {
      if (error) *error = text;
      return {};
    }
    return text;
  }
  // The answer a client makes: md5(md5(password + salt) + key).
  static std::string AnswerOf(const std::string& password, const std::string& salt,
                              const std::string& key) {
    return util::CreateHash(users::PasswordHash(password, salt) + key);
  }

  // Logs in with the password exchange; the session key, or empty (`*error` the refusal's text).
  std::string LogIn(const std::string& login, const std::string& password,
                    std::string* error = nullptr) {
    auto [salt, key] = Challenge(login);
    if (key.empty()) return {};
    return Answer(AnswerOf(password, salt, key), error);
  }

  // A command answered by an acknowledgement.
  Reply Ack(uint8_t code, const Bytes& payload) { return Call(code, payload, false); }
  // A command answered by a data packet.
  Reply Data(uint8_t code, const Bytes& payload) { return Call(code, payload, true); }

 private:
  Reply Call(uint8_t code, const Bytes& payload, bool data) {
    Send(Request(code, payload));
    Reply r;
    Bytes type = Recv(1);
    if (type.size() != 1) {
      r.error = "no reply";
      return r;
    }
    if (type[0] == 0 && !data) {
      r.ok = true;
      return r;
    }
    Bytes len = Recv(4);
    if (len.size() != 4) {
      r.error = "reply cut short";
      return r;
    }
    Bytes body = Recv(util::GetU32(len.data()));
    if (type[0] == 0) {
      r.ok = true;
      r.payload = std::move(body);
      return r;
    }
    FieldReader f(body);
    r.error = f.Text();
    return r;
  }

  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace korvald::testing
