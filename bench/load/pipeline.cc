/*
 * Keeps framed requests back to back in one buffer, and exchanges them either request by request
 * or with a second thread writing the whole buffer while this thread reads the replies.
 */
#include "load/pipeline.h"

#include <thread>

namespace korvald::load {

void RequestList::Add(uint8_t code, const Bytes& payload) {
  Conn::Frame(bytes_, code, payload);
  // The running end offset is what begin(i) and length(i) subtract to slice request i out of the
  // shared buffer.
  ends_.push_back(bytes_.size());
}

namespace {

Status ReadOne(Conn& c, ReplyKind kind, Bytes* payload) {
  if (kind == ReplyKind::kAck) {
    payload->clear();
    return c.ReadAck();
  }
  return c.ReadData(payload);
}

}  // namespace

Status Exchange(Conn& c, const RequestList& list, ReplyKind kind, Sending how,
                const OnReply& on_reply) {
  Bytes payload;
  if (how == Sending::kOneAtATime) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto st = c.Send(list.begin(i), list.length(i)); !st) return st;
      if (auto st = ReadOne(c, kind, &payload); !st) return st;
      if (auto st = on_reply(i, payload); !st) return st;
    }
    return {};
  }
  Status sent;
  std::thread sender([&] { sent = c.Send(list.bytes()); });
  Status got;
  for (size_t i = 0; i < list.size() && got; ++i) {
    got = ReadOne(c, kind, &payload);
    if (got) got = on_reply(i, payload);
  }
  if (!got) c.Shutdown();
  sender.join();
  // A reply or callback failure is returned ahead of the send error that the shutdown itself can
  // provoke.
  if (!got) return got;
  return sent;
}

}  // namespace korvald::load
