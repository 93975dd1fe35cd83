/*
 * Reads the request of each command on a logged-in connection. ReadRequest starts the request
 * deadline, hands raw row packets to ReadRaw and every other packet to ReadPacket, then clears the
 * deadline. ReadRaw reads the length and then the base id. It refuses a packet that is too large,
 * too short or names an unknown base by skipping its bytes and sending an error packet, so the
 * stream stays aligned for the next command. Both readers charge buffered bytes through
 * ctx.request_bytes, and only ReadRequest answers a refused charge.
 */
#include "tcp_clien_api/request_read.h"

#include "Velkorn/Util/big_endian.h"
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

// End of stream gets its own short text; any other read error carries its text and a newline.
Error SkipError(const error_code& ec) {
  if (ec == asio::error::eof) return Error::Io("EOF");
  return Error::Io("Read error - " + ReadErrorText(ec) + "\n");
}

// A raw row packet's payload that could not be read whole.
asio::awaitable<Result<bool>> RawReadFailed(CommandContext& ctx, const CommandInfo& cmd,
                                            const Error& err) {
  // A queued write's read failure goes back unanswered; any other is logged, rate-limited per
  // client, and answered, and false ends the command without its body.
  if (cmd.wait == Wait::kQueueRoom) co_return Fail(err);
  RequestFailures().Log(ctx.Client(), err.Message());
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
  // The number of payload bytes still unread: the whole length when nothing was read, else the
  // length less the 8 base-id bytes, e.g. a 100-byte packet with an unknown base skips 92.
  uint64_t skip = 0;
  if (*len > kMaxPacketSize) {
    refusal = &too_large;
    skip = static_cast<uint64_t>(*len);
  } else if (static_cast<size_t>(*len) < kRowPacketHead) {
    refusal = &unknown;
    skip = static_cast<uint64_t>(*len);
  } else {
    // Only the base id is read at first, so a packet that is not kept is never buffered past its 8
    // head bytes.
    if (auto st = co_await GetBuff(out, ctx.reader, kRowPacketHead, ctx.request_bytes); !st)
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
  // Here *len is at least kRowPacketHead, so the rest of the payload is never negative; it is
  // appended after the base id already in out.
  if (auto st = co_await GetBuff(out, ctx.reader, *len - static_cast<int64_t>(kRowPacketHead),
                                 ctx.request_bytes);
      !st) {
    // A refused charge is answered by ReadRequest.
    if (ctx.request_bytes && ctx.request_bytes->Refused()) co_return Fail(st.error());
    co_return co_await RawReadFailed(ctx, cmd, st.error());
  }
  co_return true;
}

asio::awaitable<Result<bool>> ReadPacket(CommandContext& ctx, std::vector<uint8_t>& out) {
  auto pack = co_await GetPacket(ctx.reader, kMaxPacketSize, ctx.request_bytes);
  if (!pack) co_return Fail(pack.error());
  out = std::move(*pack);
  co_return true;
}

// Whether the request packet next in the reader lies there whole (or its length is invalid):
// reading it then waits for nothing.
bool WholeInBuffer(const BufReaderT& reader) {
  const std::span<const uint8_t> b = reader.BufferedBytes();
  if (b.size() < 4) return false;
  // The first 4 buffered bytes are a big-endian length. A set top bit marks a length the read
  // rejects without waiting. For example, 14 buffered bytes with length 10 count as whole.
  return (b[0] & 0x80) != 0 || b.size() - 4 >= util::GetU32(b.data());
}

// Starts the deadline of a request that still has to arrive.
cust_error::Status StartDeadline(CommandContext& ctx) {
  // A request already lying whole in the reader waits for nothing, so no deadline is set for it.
  if (WholeInBuffer(ctx.reader)) return {};
  // A deadline that passes stays passed: the connection's next read fails with it.
  if (error_code ec = ctx.stream.SetDeadline(kRequestDeadline)) {
    return Fail(Error::Io("Read error - " + ReadErrorText(ec) + "\n"));
  }
  return {};
}

}  // namespace

const logger::ClientLineT& RequestFailures() {
  static const logger::ClientLineT lines(logger::Level::kError);
  return lines;
}

asio::awaitable<cust_error::Status> SkipRequest(CommandContext& ctx) {
  if (auto st = StartDeadline(ctx); !st) co_return st;
  cust_error::Status skipped = co_await SkipPacket(ctx.reader);
  (void)ctx.stream.ClearDeadline();
  co_return skipped;
}

asio::awaitable<Result<bool>> ReadRequest(CommandContext& ctx, const CommandInfo& cmd,
                                          std::vector<uint8_t>& out) {
  // A command of the code alone has no request to read and sets no deadline.
  if (cmd.request == RequestKind::kNone) co_return true;
  if (auto st = StartDeadline(ctx); !st) co_return Fail(st.error());
  Result<bool> read = false;
  if (cmd.request == RequestKind::kRaw) {
    read = co_await ReadRaw(ctx, cmd, out);
  } else {
    read = co_await ReadPacket(ctx, out);
  }
  (void)ctx.stream.ClearDeadline();
  // Success, or any failure that is not a refused charge, returns as it is.
  if (read || !ctx.request_bytes || !ctx.request_bytes->Refused()) co_return read;
  // Past the account's share: the client learns why, and the connection ends.
  ctx.reader.DiscardBuffered();
  const Error refused = Error::Plain(*ctx.request_bytes->Refused());
  static const logger::ClientLineT refusals(logger::Level::kError);
  refusals.Log(ctx.Client(), "tcp " + refused.Message() + " (" + ctx.stream.RemoteAddress() + ")");
  (void)co_await SendError(ctx.stream, refused);
  // The connection closes even when the error packet could not be sent; read still holds the
  // refusal's failure for the caller.
  ctx.stream.Close();
  co_return read;
}

}  // namespace korvald::tcp_clien_api
