// Write commands: one row (26), a batch from a raw row packet answered once stored (32), a raw
// row packet queued for the connection's queue writer (29, write_queue.h), and the insert-error
// ring of the queued writes (35), and deleting the row at one time (27) or the rows of a time
// range (28).
//
// Requests of 26, 27 and 28: I base id, I series id, then
//   26: B value class, I time, the value (class 0: 8 bytes; class 1: a 4-byte length n >= 1 and
//       n bytes; other classes: none), 4 quality bytes                    -> acknowledgement
//   27: I time                          -> acknowledgement; 14000 when no row was there
//   28: I start, I end (both included)  -> data packet: I rows deleted
// Codes 29 and 32 carry a raw row packet (row_packet.h), read by the command layer
// (request_read.h: a packet whose base id is unknown is read past without being kept). 29 answers
// I payload length as soon as the packet is read whole, then the command layer queues it
// (waiting while the queue is full); 32 answers the acknowledgement once every record is stored,
// or an error packet at the first record that fails (the records before it stay stored).
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "Velkorn/logger/client_mistake.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "lintra/lintra.h"
#include "tamv-convert/value.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/row_packet.h"
#include "tcp_clien_api/serve_command.h"

namespace korvald::tcp_clien_api {

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
using lintra::LintraT;

struct WriteTarget {
  velkorn::Velkorn* db = nullptr;  // owned by the connection's base-id map (EngineOfBaseId)
  int64_t series = 0;
};

// The base id and series id that start requests 26, 27 and 28. The command's own coroutine alone
// changes the base-id map, so it is read without the connection's lock.
Result<WriteTarget> ReadTarget(const BufferT& buffer, LintraT& r) {
  auto db = EngineOfBaseId(buffer.Dbs, r.GetInt());
  if (!db) return Fail(db.error());
  auto series = r.GetInt();
  if (!series) return Fail(cust_error::SeriesIdNotFound);
  return WriteTarget{*db, *series};
}

// Bytes as a debug line shows them: "[1 2 3]".
std::string ByteList(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// A data packet holding one integer.
LintraT IntPacket(int64_t v) {
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), 8);
  w.AddInt(v);
  return w;
}

}  // namespace

namespace body {

// A plain append is stored on the network thread; whatever needs a wait or the disk goes to the
// pool.
CommandResult DataAddRow(CommandRequest& rq) {
  LintraT& r = rq.fields;
  auto target = ReadTarget(rq.conn, r);
  if (!target) return Fail(target.error());
  const uint8_t cls = r.GetByte().value_or(kSimpleClass);
  auto time = r.GetInt();
  if (!time) return Fail(Error::Plain("invalid time"));
  std::span<const uint8_t> value;
  if (cls == kSimpleClass) {
    auto v = r.GetBytesView(kSimpleValueSize);
    if (!v) return Fail(Error::Plain("invalid value"));
    value = *v;
  } else if (cls == kBlobClass) {
    auto n = r.GetInt32();
    if (!n || *n <= 0) return Fail(Error::Plain("invalid len value"));
    auto v = r.GetBytesView(*n);
    if (!v) return Fail(Error::Plain("invalid value"));
    value = *v;
  }
  auto q = r.GetBytesView(4);
  if (!q) return Fail(Error::Plain("invalid quality"));
  rq.Debug("DataAddRow", target->series, *time, ByteList(value), ByteList(*q));

  std::array<uint8_t, 4> quality{};
  std::memcpy(quality.data(), q->data(), quality.size());
  const tamv_types::Value v(tamv_types::Bytes(value.begin(), value.end()));
  if (auto res = target->db->Add(target->series, *time, v, quality); !res) return Fail(res.error());
  return CommandReply::Ack();
}

CommandResult DataDeleteRow(CommandRequest& rq) {
  LintraT& r = rq.fields;
  auto target = ReadTarget(rq.conn, r);
  if (!target) return Fail(target.error());
  auto time = r.GetInt();
  if (!time) return Fail(Error::Plain("invalid time"));
  LOG_DEBUG("DataDeleteRow", target->series, *time, *time);
  Result<int64_t> deleted = target->db->DelRows(target->series, *time, *time);
  if (!deleted) return Fail(deleted.error());
  if (*deleted == 0) return Fail(cust_error::DataRecNotFound);
  return CommandReply::Ack();
}

CommandResult DataDeleteRows(CommandRequest& rq) {
  LintraT& r = rq.fields;
  auto target = ReadTarget(rq.conn, r);
  if (!target) return Fail(target.error());
  auto start = r.GetInt();
  auto end = r.GetInt();
  if (!start || !end) return Fail(Error::Plain("invalid time"));
  LOG_DEBUG("DataDeleteRows", target->series, *start, *end);
  Result<int64_t> deleted = target->db->DelRows(target->series, *start, *end);
  if (!deleted) return Fail(deleted.error());
  return CommandReply::Data(IntPacket(*deleted));
}

// Reply: I count, then per entry from the oldest I code and S text; the ring is emptied.
CommandResult GetAddRowCacheErrors(CommandRequest& rq) {
  std::vector<StackEntryT> entries = rq.ring ? rq.ring->Get() : std::vector<StackEntryT>{};
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddInt(static_cast<int64_t>(entries.size()));
  for (const StackEntryT& e : entries) {
    w.AddInt(e.Code);
    w.AddString(e.Text);
  }
  return CommandReply::Data(std::move(w));
}

// The command layer has read the packet and checked its base id; it queues the packet once this
// answer is written.
CommandResult DataAddRowCache(CommandRequest& rq) {
  rq.Debug("AddRowCache", RowPacketBaseId(rq.packet), rq.packet.size());
  return CommandReply::Data(IntPacket(static_cast<int64_t>(rq.packet.size())));
}

// Rows that go straight into loaded last blocks are stored on the network thread; the rest is
// left to the command layer, to run where the engine says. The command layer keeps the packet
// alive and unchanged until the reply.
CommandResult DataAddRows(CommandRequest& rq) {
  const int64_t id = RowPacketBaseId(rq.packet);
  LOG_DEBUG("AddRows", id, rq.packet.size());
  const std::shared_ptr<velkorn::Velkorn> db = rq.conn.Dbs.at(id).Db;
  // A base that is not open stores nothing: the client learns it at the first record.
  auto engine = [](const std::shared_ptr<velkorn::Velkorn>& d) {
    return d && !d->IsClose() ? d.get() : nullptr;
  };
  // A packet cut short is the client's mistake (logger/client_mistake.h).
  auto outcome = [](const PacketBatchT& batch, const std::string& remote, std::string_view address,
                    std::string_view login, uint64_t account) -> CommandResult {
    if (!batch.FirstRefusal()) return Fail(batch.FirstRefusal().error());
    if (!batch.Whole()) {
      Error broken = Error::Plain("broken packet from " + remote);
      logger::LogClientMistake(
          BrokenBatchLines(), logger::ClientT(address, account),
          "client " + logger::ClientName(login, address) + ": " + broken.Message());
      return Fail(broken);
    }
    return CommandReply::Ack();
  };
  auto batch = std::make_shared<PacketBatchT>(rq.packet, BlobLen::kPositive,
                                              [](const Status&) { return false; });
  if (batch->Store(engine(db))) {
    return outcome(*batch, rq.remote, rq.address, rq.user.Login, rq.user.ID);
  }
  // The rest may run after the request is gone: it keeps its own copies.
  rq.rest = CommandRest{
      batch->Rest(), db.get(),
      [db, batch, engine, outcome, remote = rq.remote, address = std::string(rq.address),
       login = rq.user.Login, account = rq.user.ID]() -> CommandResult {
        batch->Store(engine(db));
        return outcome(*batch, remote, address, login, account);
      }};
  return Fail(Error::WouldWait());
}

}  // namespace body

}  // namespace korvald::tcp_clien_api
