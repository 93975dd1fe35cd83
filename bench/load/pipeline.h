// Requests sent on one connection as a client that does not wait for each reply sends them: a
// list of framed requests goes out in order while the caller reads the replies, one per request
// and in the order sent, and hands each to a callback. The same list can also be sent one
// request at a time, each after the previous reply, so that both ways can be timed on equal
// work.
//
// A pipelined exchange writes the whole list from a second thread while the calling thread
// reads: the server may answer before it has read every request, and neither side's socket
// buffer can fill while the other waits. A failed reply or callback shuts the socket down, so
// that the writing thread ends too.
//
// Thread-safety: an exchange owns its Conn until it returns; a RequestList is a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "load/wire.h"

namespace korvald::load {

// Framed requests back to back.
class RequestList {
 public:
  void Add(uint8_t code, const Bytes& payload);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  const Bytes& bytes() const { return bytes_; }
  // The bytes of request i.
  const uint8_t* begin(size_t i) const { return bytes_.data() + (i == 0 ? 0 : ends_[i - 1]); }
  size_t length(size_t i) const { return ends_[i] - (i == 0 ? 0 : ends_[i - 1]); }

 private:
  Bytes bytes_;
  std::vector<size_t> ends_;
};

enum class ReplyKind { kAck, kData };
enum class Sending { kPipelined, kOneAtATime };

// Called with the index of the request and its reply's payload (empty for an acknowledgement);
// the payload may be moved from.
using OnReply = std::function<Status(size_t index, Bytes& payload)>;

// Sends every request of `list` and reads one reply of `kind` for each; the first failure
// (a send, an error packet, a malformed reply, a failed callback) ends the exchange.
Status Exchange(Conn& c, const RequestList& list, ReplyKind kind, Sending how,
                const OnReply& on_reply);

}  // namespace korvald::load
