#include "tcp_clien_api/request_read.h"

#include "Velkorn/logger/logger.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/row_packet.h"

namespace korvald::tcp_clien_api {

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;

Error SkipError(const error_code& ec) {
  if (ec == asio::error::eof) return Error::Io("EOF");
  return Error::Io("Read error - " + ReadErrorText(ec) + "\n");
}

// A raw row packet's payload that could not be read whole.
asio::awaitable<Result<bool>> RawReadFailed(CommandContext& ctx, const CommandInfo& cmd,
                                            const Error& err) {
  if (cmd.wait == Wait::kQueueRoom) co_return Fail(err);
  LOG_ERROR(err.Message());
  cust_error::Status sent = co_await SendError(ctx.stream, err);
  if (!sent) co_return Fail(sent.error());
  co_return false;
}

asio::awaitable<Result<bool>> ReadRaw(CommandContext& ctx, const CommandInfo& cmd,
                                      std::vector<uint8_t>& out) {
  auto len = co_await GetLenPacket(ctx.reader);
  if (!len) co_return Fail(len.error());
  const Error too_large = Error::InvalidArgument("request packet too large");
  const Error unknown = cust_error::BaseIdNotFound;
  const Error* refusal = nullptr;
  uint64_t skip = 0;
  if (*len > kMaxPacketSize) {
    refusal = &too_large;
    skip = static_cast<uint64_t>(*len);
  } else if (static_cast<size_t>(*len) < kRowPacketHead) {
    refusal = &unknown;
    skip = static_cast<uint64_t>(*len);
  } else {
    if (auto st = co_await GetBuff(out, ctx.reader, kRowPacketHead); !st)
      co_return co_await RawReadFailed(ctx, cmd, st.error());
    if (!ctx.buffer.Dbs.contains(RowPacketBaseId(out))) {
      refusal = &unknown;
      skip = static_cast<uint64_t>(*len) - kRowPacketHead;
    }
  }
  if (refusal) {
    IoResult res = co_await ctx.reader.Skip(skip);
    if (res.ec) {
      const Error failed = SkipError(res.ec);
      co_return co_await RawReadFailed(ctx, cmd, failed);
    }
    cust_error::Status sent = co_await SendError(ctx.stream, *refusal);
    if (!sent) co_return Fail(sent.error());
    co_return false;
  }
  if (auto st = co_await GetBuff(out, ctx.reader, *len - static_cast<int64_t>(kRowPacketHead)); !st)
    co_return co_await RawReadFailed(ctx, cmd, st.error());
  co_return true;
}

}  // namespace

asio::awaitable<Result<bool>> ReadRequest(CommandContext& ctx, const CommandInfo& cmd,
                                          std::vector<uint8_t>& out) {
  switch (cmd.request) {
    case RequestKind::kNone:
      co_return true;
    case RequestKind::kRaw:
      co_return co_await ReadRaw(ctx, cmd, out);
    case RequestKind::kPacket:
      break;
  }
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  out = std::move(*pack);
  co_return true;
}

}  // namespace korvald::tcp_clien_api
