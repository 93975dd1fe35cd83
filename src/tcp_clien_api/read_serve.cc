/*
 * Runs the part that every read command shares. It reads the request packet, resolves the leading
 * base id to an open engine, runs the command's body on the blocking pool, and sends either the
 * data packet or an error packet. ServeRead reads only the base id itself and records the offset
 * after it, so the body's reader resumes at the next field. The request bytes, that offset, the
 * engine and the deadline are moved into the pool closure.
 */
#include "tcp_clien_api/read_serve.h"

#include <utility>
#include <vector>

#include "cust_error/catalogue.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
using lintra::LintraT;

Result<EnginePtr> EngineOfBaseId(const BaseIdMap& dbs, std::optional<int64_t> id) {
  // A request without a base-id field gets the same error as an unknown id.
  if (!id) return Fail(cust_error::BaseIdNotFound);
  auto it = dbs.find(*id);
  if (it == dbs.end()) return Fail(cust_error::BaseIdNotFound);
  if (!it->second.Db || it->second.Db->IsClose()) return Fail(cust_error::BaseNotOpened);
  return it->second.Db;
}

HandlerResult ServeRead(CommandContext& ctx, ReadBody body,
                        velkorn::ReadClock::time_point deadline) {
  auto pack = co_await GetPacket(ctx.reader);
  // An unreadable request gets no reply; its error goes back to the caller.
  if (!pack) co_return Fail(pack.error());
  std::vector<uint8_t> bytes = std::move(*pack);
  int64_t fields_at = 0;
  std::optional<int64_t> base_id;
  {
    // Scoped so that this reader is gone before `bytes` is moved into the closure.
    LintraT r(bytes);
    base_id = r.GetInt();
    fields_at = r.Offset();
  }
  // Only this coroutine changes the base-id map, so it is read without the connection's lock.
  auto db = EngineOfBaseId(ctx.buffer.Dbs, base_id);
  if (!db) co_return co_await SendError(ctx.stream, db.error());

  // Everything is captured by value, so the pool thread uses no state of the connection.
  auto op = [bytes = std::move(bytes), fields_at, engine = std::move(*db), body,
             deadline]() -> ReadReply {
    LintraT req(bytes, fields_at);
    ReadScope scope;
    scope.cancel.deadline = deadline;
    return body(*engine, req, scope);
  };
  ReadReply reply = co_await RunBlocking(std::move(op));
  if (!reply) co_return co_await SendError(ctx.stream, reply.error());
  // A failed write returns WriteFailed's error, which has already been logged.
  if (error_code ec = co_await SendPacket(ctx.stream, *reply)) co_return Fail(WriteFailed(ec));
  co_return Status{};
}

}  // namespace korvald::tcp_clien_api
