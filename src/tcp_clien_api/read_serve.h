// What the read commands share: the common start of every read (the request packet, the base id
// and its open engine) and the run of the command's body on the blocking pool.
//
// A body gets the engine and a reader standing after the base id, reads its remaining fields,
// calls the engine and returns either the data packet to send or the error whose text goes back
// in an error packet. The handler then writes exactly one of the two; a request that cannot be
// read gets no reply (the frame logs the returned error).
//
// Thread-safety: ServeRead runs on the connection's coroutine; the body runs on a pool thread and
// touches nothing of the connection.
#pragma once

#include <cstdint>
#include <optional>

#include "Velkorn/read_types.h"
#include "Velkorn/velkorn.h"
#include "cust_error/error.h"
#include "lintra/lintra.h"
#include "tcp_clien_api/conn_state.h"
#include "tcp_clien_api/handlers.h"

namespace korvald::tcp_clien_api {

using ReadReply = cust_error::Result<lintra::LintraT>;

// What a body knows beyond its request: the caller's cancellation of the read.
struct ReadScope {
  velkorn::ReadCancel cancel;
};

using ReadBody = ReadReply (*)(velkorn::Velkorn& db, lintra::LintraT& req, const ReadScope& scope);

// The engine of a base id of this connection: BaseIdNotFound for a missing field or an unknown
// id, BaseNotOpened for an entry without an engine or with a closed one.
cust_error::Result<EnginePtr> EngineOfBaseId(const BaseIdMap& dbs, std::optional<int64_t> id);

// Reads the request, resolves the base id, runs `body` on the blocking pool under `deadline`
// (the engine narrows it further by the query time-out) and writes its reply. The deadline is a
// plain value so that nothing with shared state is a temporary of the caller's await.
HandlerResult ServeRead(
    CommandContext& ctx, ReadBody body,
    velkorn::ReadClock::time_point deadline = velkorn::ReadClock::time_point::max());

}  // namespace korvald::tcp_clien_api
