/*
 * Serves pipelined series creates as one run. The dispatcher's create is read first, then every
 * whole create at the start of the read buffer is appended. The whole run goes to the blocking
 * pool in one call, and the replies come back in request order to be held or sent one by one.
 */
#include "tcp_clien_api/create_run.h"

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "Velkorn/logger/logger.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/request_bytes.h"
#include "tcp_clien_api/request_read.h"
#include "tcp_clien_api/serve_command.h"

namespace korvald::tcp_clien_api {

using cust_error::Fail;
using cust_error::Status;

bool CreateRunNext(const CommandContext& ctx) {
  // FrameIn only looks at buffered bytes, so a create cut off by the buffer's end gives no frame
  // and no run starts on it.
  const std::optional<WholeFrame> f = FrameIn(ctx.reader.BufferedBytes());
  return f && f->code == SeriesCreate;
}

asio::awaitable<Status> ServeCreateRead(CommandContext& ctx) {
  // What the request holds is given back once the run has been served (request_bytes.h).
  const RequestBytesGiveBack give_back(ctx.request_bytes);
  // Named before it is passed (service/blocking.h says why).
  std::optional<std::vector<uint8_t>> first(std::in_place);
  auto read = co_await ReadRequest(ctx, *FindCommand(SeriesCreate), *first);
  if (!read) co_return Fail(read.error());
  // A read that succeeds with a false value serves nothing and returns no error.
  if (!*read) co_return Status{};
  co_return co_await ServeCreateRun(ctx, std::move(first));
}

asio::awaitable<Status> ServeCreateRun(CommandContext& ctx,
                                       std::optional<std::vector<uint8_t>> first) {
  // The requests' payloads back to back: the one read already, then those copied out of the
  // read buffer.
  std::vector<uint8_t> bytes;
  // ends[k] is where request k stops in bytes; payloads of 5 and 3 bytes give ends {5, 8}.
  std::vector<size_t> ends;
  if (first) {
    bytes = std::move(*first);
    ends.push_back(bytes.size());
  }
  std::span<const uint8_t> b = ctx.reader.BufferedBytes();
  size_t taken = 0;
  for (std::optional<WholeFrame> f = FrameIn(b); f && f->code == SeriesCreate; f = FrameIn(b)) {
    if (logger::DebugLevel >= 2) LOG_DEBUG("tcp cmd:", static_cast<int>(SeriesCreate));
    bytes.insert(bytes.end(), f->payload.begin(), f->payload.end());
    ends.push_back(bytes.size());
    // Whole frame sizes, header included, are summed here and consumed only after the loop, so b
    // keeps viewing unconsumed reader bytes meanwhile.
    taken += f->Size();
    b = b.subspan(f->Size());
  }
  ctx.reader.Consume(taken);
  // A named local moved in (service/blocking.h says why).
  std::function<std::vector<CommandResult>()> op = [&bytes, &ends, &ctx] {
    std::vector<std::span<const uint8_t>> requests;
    requests.reserve(ends.size());
    for (size_t k = 0; k < ends.size(); ++k) {
      // With ends {5, 8}, request 1 spans bytes 5 up to 8.
      const size_t from = k == 0 ? 0 : ends[k - 1];
      requests.emplace_back(bytes.data() + from, ends[k] - from);
    }
    return body::SeriesCreates(requests, ctx.remote, ctx.account.AtLogin(),
                               ctx.stream.Peer().address);
  };
  if (error_code ec = co_await FlushBeforeHop(ctx)) co_return Fail(WriteFailed(ec));
  std::vector<CommandResult> results = co_await RunBlocking(std::move(op));
  for (CommandResult& r : results) {
    if (!HoldReply(ctx, r)) {
      if (auto st = co_await SendReply(ctx, r); !st) co_return st;
    }
    if (logger::DebugLevel >= 2) LOG_DEBUG("tcp cmd:", static_cast<int>(SeriesCreate), "end");
  }
  co_return Status{};
}

}  // namespace korvald::tcp_clien_api
