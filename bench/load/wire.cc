/*
 * Encodes and decodes the big-endian fields of payloads, and wraps one blocking socket with the
 * login handshake, request framing and reply parsing. FieldWriter appends to a growing vector,
 * while FieldReader walks a borrowed buffer and refuses any field that would run past its end. A
 * Conn sends with full-write loops and receives through a 64 KiB buffer that RecvExact drains
 * before asking the socket for more. That lets ReadAck, ReadData and ReadError take a reply piece
 * by piece. Open has to run before any request, because fd_ starts at -1.
 */
#include "load/wire.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/hash.h"

namespace korvald::load {

using cust_error::Error;
using cust_error::Fail;

// Grows the buffer by 8 bytes and writes the value into them; each writer returns *this so that
// fields chain.
FieldWriter& FieldWriter::Int(int64_t v) {
  size_t at = b_.size();
  b_.resize(at + 8);
  util::PutI64(b_.data() + at, v);
  return *this;
}

FieldWriter& FieldWriter::Int16(int16_t v) {
  size_t at = b_.size();
  b_.resize(at + 2);
  util::PutI16(b_.data() + at, v);
  return *this;
}

// The length is a 4-byte unsigned count: "max" becomes the length 3 followed by its three
// characters.
FieldWriter& FieldWriter::Text(std::string_view s) {
  size_t at = b_.size();
  b_.resize(at + 4);
  util::PutU32(b_.data() + at, static_cast<uint32_t>(s.size()));
  b_.insert(b_.end(), s.begin(), s.end());
  return *this;
}

FieldWriter& FieldWriter::Byte(uint8_t v) {
  b_.push_back(v);
  return *this;
}

FieldWriter& FieldWriter::Raw(const uint8_t* p, size_t n) {
  b_.insert(b_.end(), p, p + n);
  return *this;
}

// Each getter leaves the position where it was when it fails.
bool FieldReader::Int(int64_t* v) {
  if (left() < 8) return false;
  *v = util::GetI64(p_);
  p_ += 8;
  return true;
}

bool FieldReader::Int16(int16_t* v) {
  if (left() < 2) return false;
  *v = util::GetI16(p_);
  p_ += 2;
  return true;
}

bool FieldReader::Byte(uint8_t* v) {
  if (left() < 1) return false;
  *v = *p_++;
  return true;
}

bool FieldReader::Text(std::string* s) {
  if (left() < 4) return false;
  // The length is read as signed, and a negative one or one longer than what follows the prefix
  // fails.
  int32_t n = util::GetI32(p_);
  if (n < 0 || left() - 4 < static_cast<size_t>(n)) return false;
  s->assign(reinterpret_cast<const char*>(p_ + 4), static_cast<size_t>(n));
  p_ += 4 + n;
  return true;
}

bool FieldReader::Skip(size_t n) {
  if (left() < n) return false;
  p_ += n;
  return true;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// A 10-byte payload appends 15 bytes: the code, the 4-byte length 10, then the payload.
void Conn::Frame(Bytes& out, uint8_t code, const Bytes& payload) {
  size_t at = out.size();
  out.resize(at + 5);
  out[at] = code;
  util::PutU32(out.data() + at + 1, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

Status Conn::Send(const Bytes& b) { return Send(b.data(), b.size()); }

Status Conn::Send(const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Fail(Error::Io(std::string("send: ") + std::strerror(errno)));
    done += static_cast<size_t>(w);
  }
  // sent_ grows only once the whole buffer has gone out.
  sent_ += static_cast<int64_t>(n);
  return {};
}

Status Conn::RecvExact(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Bytes left from an earlier receive are used first, so many small replies arriving together
    // cost one recv.
    if (rpos_ < rend_) {
      const size_t take = std::min(n - got, rend_ - rpos_);
      std::memcpy(p + got, rbuf_.data() + rpos_, take);
      rpos_ += take;
      got += take;
      continue;
    }
    // A long rest goes straight to the caller; a short one through the buffer.
    const bool direct = n - got >= rbuf_.size();
    // A 5-byte header read with an empty buffer receives up to 65536 bytes into rbuf_; a
    // 100000-byte payload is received straight into the caller's memory.
    uint8_t* to = direct ? p + got : rbuf_.data();
    const size_t room = direct ? n - got : rbuf_.size();
    ssize_t r = ::recv(fd_, to, room, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero bytes means the peer closed while bytes were still due.
    if (r == 0) return Fail(Error::Io("connection closed by the server"));
    if (r < 0) return Fail(Error::Io(std::string("recv: ") + std::strerror(errno)));
    received_ += r;
    if (direct) {
      got += static_cast<size_t>(r);
    } else {
      rpos_ = 0;
      rend_ = static_cast<size_t>(r);
    }
  }
  return {};
}

Status Conn::ReadError() {
  uint8_t len[4];
  if (auto st = RecvExact(len, 4); !st) return st;
  // The body is parsed as one text field; a body that fails to parse still yields an error, with a
  // fixed message.
  Bytes body(util::GetU32(len));
  if (auto st = RecvExact(body.data(), body.size()); !st) return st;
  std::string text;
  FieldReader r(body);
  if (!r.Text(&text)) text = "malformed error packet";
  return Fail(Error::Plain("server: " + text));
}

Status Conn::ReadAck() {
  uint8_t type = 0;
  if (auto st = RecvExact(&type, 1); !st) return st;
  if (type == 0x00) return {};
  if (type == 0x01) return ReadError();
  return Fail(Error::Plain("unexpected reply type " + std::to_string(type)));
}

Status Conn::ReadData(Bytes* payload) {
  uint8_t head[5];
  // Only the type byte is read first, so an error packet goes to ReadError before any length is
  // taken as a data length.
  if (auto st = RecvExact(head, 1); !st) return st;
  if (head[0] == 0x01) return ReadError();
  if (head[0] != 0x00)
    return Fail(Error::Plain("unexpected reply type " + std::to_string(head[0])));
  if (auto st = RecvExact(head + 1, 4); !st) return st;
  payload->resize(util::GetU32(head + 1));
  return RecvExact(payload->data(), payload->size());
}

Status Conn::CallAck(uint8_t code, const Bytes& payload) {
  // scratch_ is reused by each call, so its capacity carries over between requests.
  scratch_.clear();
  Frame(scratch_, code, payload);
  if (auto st = Send(scratch_); !st) return st;
  return ReadAck();
}

Status Conn::CallData(uint8_t code, const Bytes& payload, Bytes* reply) {
  scratch_.clear();
  Frame(scratch_, code, payload);
  if (auto st = Send(scratch_); !st) return st;
  return ReadData(reply);
}

Result<int> ConnectTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Only the first IPv4 address resolved is tried.
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0)
    return Fail(Error::Io(std::string("resolve ") + host + ": " + ::gai_strerror(rc)));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // rc stays -1 when no socket was made, so one branch reports both failures from errno.
  int rc = fd < 0 ? -1 : ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) {
    auto e = Error::Io(std::string("connect: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return Fail(e);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Status Conn::Open(const std::string& host, int port, const std::string& login,
                  const std::string& password) {
  auto fd = ConnectTcp(host, port);
  if (!fd) return Fail(fd.error());
  fd_ = *fd;

  // Type 0: the login name; the reply carries the salt, a zero byte and the one-time key.
  Bytes msg{0};
  // The login packets are not framed: a type byte followed directly by one text field.
  FieldWriter name;
  name.Text(login);
  msg.insert(msg.end(), name.bytes().begin(), name.bytes().end());
  if (auto st = Send(msg); !st) return st;
  Bytes salt_reply;
  if (auto st = ReadData(&salt_reply); !st) return st;
  std::string text(salt_reply.begin(), salt_reply.end());
  // The salt ends at the first zero byte; everything after it, including any further zeros, is the
  // key.
  size_t zero = text.find('\0');
  if (zero == std::string::npos) return Fail(Error::Plain("malformed salt reply"));
  std::string salt = text.substr(0, zero);
  std::string key = text.substr(zero + 1);

  // Type 1: md5(md5(password + salt) + key); the reply carries the session key.
  std::string answer = util::CreateHash(util::CreateHash(password + salt) + key);
  // msg becomes the single type byte 1 before the answer field is appended.
  msg.assign(1, 1);
  FieldWriter ans;
  ans.Text(answer);
  msg.insert(msg.end(), ans.bytes().begin(), ans.bytes().end());
  if (auto st = Send(msg); !st) return st;
  Bytes session_key;
  // The session-key reply is read so that the next read starts at the next reply.
  if (auto st = ReadData(&session_key); !st) return Fail(st.error().WithContext("login"));
  return {};
}

void Conn::Shutdown() {
  // The descriptor stays open, so Close or the destructor still closes it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Close() {
  if (fd_ < 0) return;
  uint8_t bye = 0;
  (void)::send(fd_, &bye, 1, MSG_NOSIGNAL);
  ::close(fd_);
  // Resetting fd_ keeps the destructor and a second Close from closing the descriptor again.
  fd_ = -1;
}

}  // namespace korvald::load
