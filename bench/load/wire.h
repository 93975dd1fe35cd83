// Client side of korvald's TCP protocol, as the load client uses it: one blocking socket per
// connection, the login exchange, request packets and the three reply forms.
//
// Wire format (all numbers big-endian):
//   request   code byte, then for most commands a 4-byte payload length and the payload
//   ack       0x00
//   data      0x00, 4-byte payload length, payload of fields
//   error     0x01, 4-byte payload length, one text field (4-byte length, bytes)
// Fields: I = 8-byte signed integer, S = 4-byte length then bytes, B = one raw byte,
// H = 2-byte signed integer.
//
// Thread-safety: a Conn belongs to one thread, except that one thread may send while another
// receives; distinct Conns are independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cust_error/error.h"

namespace korvald::load {

using Bytes = std::vector<uint8_t>;
using cust_error::Result;
using cust_error::Status;

// A blocking TCP socket connected to host:port with TCP_NODELAY on; the caller closes it.
Result<int> ConnectTcp(const std::string& host, int port);

// Builds a request payload field by field.
class FieldWriter {
 public:
  FieldWriter& Int(int64_t v);
  FieldWriter& Int16(int16_t v);
  FieldWriter& Text(std::string_view s);
  FieldWriter& Byte(uint8_t b);
  FieldWriter& Raw(const uint8_t* p, size_t n);
  const Bytes& bytes() const { return b_; }
  Bytes& bytes() { return b_; }

 private:
  Bytes b_;
};

// Reads the fields of a reply payload front to back; every getter fails when the payload ends
// before the field does.
class FieldReader {
 public:
  explicit FieldReader(const Bytes& b) : p_(b.data()), end_(b.data() + b.size()) {}
  FieldReader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool Int(int64_t* v);
  bool Int16(int16_t* v);
  bool Byte(uint8_t* v);
  bool Text(std::string* s);
  bool Skip(size_t n);
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* at() const { return p_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// One logged-in TCP connection to the server.
class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects (TCP_NODELAY on) and logs in with the salted challenge.
  Status Open(const std::string& host, int port, const std::string& login,
              const std::string& password);

  // Appends the request bytes of a command: the code, the payload's length and the payload.
  static void Frame(Bytes& out, uint8_t code, const Bytes& payload);
  Status Send(const Bytes& b);
  Status Send(const uint8_t* p, size_t n);

  // Reads one reply of a command that answers with an acknowledgement or an error packet.
  Status ReadAck();
  // Reads one reply of a command that answers with a data packet or an error packet; the
  // payload lands in `payload`.
  Status ReadData(Bytes* payload);

  // Send then read, for the common one-request-one-reply case.
  Status CallAck(uint8_t code, const Bytes& payload);
  Status CallData(uint8_t code, const Bytes& payload, Bytes* reply);

  // Sends the disconnect code and closes the socket.
  void Close();
  // Bytes sent and received on this connection so far (the sender's count is the sending
  // thread's, the receiver's the receiving thread's).
  int64_t sent() const { return sent_; }
  int64_t received() const { return received_; }

  // Ends both directions at once (a thread blocked in a send or a receive returns with an
  // error); Close still releases the socket.
  void Shutdown();

 private:
  // Exactly n bytes, from what an earlier receive brought first: the replies to pipelined
  // requests arrive many in one segment, and a receive per field would make the client, not the
  // server, what a read phase measures.
  Status RecvExact(uint8_t* p, size_t n);
  Status ReadError();  // after the 0x01 type byte: reads the text and returns it as the error

  static constexpr size_t kRecvBuffer = 64 * 1024;
  int fd_ = -1;
  Bytes scratch_;
  Bytes rbuf_ = Bytes(kRecvBuffer);
  size_t rpos_ = 0;
  size_t rend_ = 0;
  int64_t sent_ = 0;
  int64_t received_ = 0;
};

}  // namespace korvald::load
