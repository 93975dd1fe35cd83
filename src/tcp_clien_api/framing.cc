/*
 * Reads a connection's length-prefixed request packets through its buffered reader and turns
 * socket errors into text. GetLenPacket reads the 4-byte big-endian length and rejects one whose
 * top bit is set. GetPacket and SkipPacket both start from that length. GetPacket reads the
 * payload through GetBuff, or skips a payload over the limit. SkipPacket discards the payload
 * whatever its size. FrameIn reads nothing: it checks whether bytes already buffered hold a whole
 * coded request. ReadErrorText and PeerLeft classify the error codes these reads and writes
 * return.
 */
#include "tcp_clien_api/framing.h"

#include <algorithm>

#include "Velkorn/Util/big_endian.h"

namespace korvald::tcp_clien_api {

using cust_error::Error;
using cust_error::Fail;

std::string ReadErrorText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::timed_out) return "i/o timeout";
  return ec.message();
}

bool PeerLeft(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::error::not_connected || ec == asio::error::bad_descriptor;
}

std::optional<WholeFrame> FrameIn(std::span<const uint8_t> bytes) {
  // bytes[1] is the first byte of the length, after the code byte; returning none here leaves the
  // invalid length for GetLenPacket to report.
  if (bytes.size() < WholeFrame::kHead || (bytes[1] & 0x80)) return std::nullopt;
  const size_t len = util::GetU32(bytes.data() + 1);
  // Subtracting instead of adding kHead + len avoids overflow. For example, 15 bytes holding a
  // length of 12 leave 10 payload bytes, and 10 < 12 means not yet whole.
  if (bytes.size() - WholeFrame::kHead < len) return std::nullopt;
  return WholeFrame{bytes[0], bytes.subspan(WholeFrame::kHead, len)};
}

asio::awaitable<cust_error::Result<int32_t>> GetLenPacket(BufReaderT& r) {
  uint8_t b[4];
  IoResult res = co_await r.ReadFull(b);
  if (res.ec) co_return Fail(Error::Io("error read len packet " + ReadErrorText(res.ec)));
  // A set top bit would make the 32-bit length negative.
  if (b[0] & 0x80) co_return Fail(Error::InvalidArgument("invalid packet len"));
  co_return util::GetI32(b);
}

asio::awaitable<cust_error::Status> GetBuff(std::vector<uint8_t>& out, BufReaderT& r,
                                            int64_t length, RequestBytesT* charge) {
  // A zero or negative length reads nothing and succeeds.
  size_t left = length > 0 ? static_cast<size_t>(length) : 0;
  while (left > 0) {
    // Without a charge the bytes are read in one go; with one, a step at a time, each charged
    // before it is kept.
    const size_t part = charge ? std::min(left, kRequestByteStep) : left;
    // Hold is given the total the buffer would reach after this step, not only the step, so the
    // charge covers everything kept so far.
    if (charge && !charge->Hold(out.size() + part))
      co_return Fail(Error::Plain(*charge->Refused()));
    IoResult res = co_await r.ReadAppend(out, part, kReadStep);
    if (res.ec == asio::error::eof) co_return Fail(Error::Io("EOF"));
    if (res.ec) co_return Fail(Error::Io("Read error - " + ReadErrorText(res.ec) + "\n"));
    left -= part;
  }
  co_return cust_error::Status{};
}

asio::awaitable<cust_error::Result<std::vector<uint8_t>>> GetPacket(BufReaderT& r, int64_t max_size,
                                                                    RequestBytesT* charge) {
  // A failure is its caller's to log (the dispatcher, once a minute per client).
  auto len = co_await GetLenPacket(r);
  if (!len) co_return Fail(len.error());
  if (*len > max_size) {
    // The length is non-negative here because the top bit was refused, so the cast to uint64_t
    // cannot wrap.
    IoResult res = co_await r.Skip(static_cast<uint64_t>(*len));
    if (res.ec) co_return Fail(Error::Io("Read error - " + ReadErrorText(res.ec) + "\n"));
    co_return Fail(Error::InvalidArgument("request packet too large"));
  }
  std::vector<uint8_t> payload;
  // On failure the partly filled payload is dropped with the vector.
  if (auto st = co_await GetBuff(payload, r, *len, charge); !st) co_return Fail(st.error());
  co_return payload;
}

asio::awaitable<cust_error::Status> SkipPacket(BufReaderT& r) {
  auto len = co_await GetLenPacket(r);
  if (!len) co_return Fail(len.error());
  IoResult res = co_await r.Skip(static_cast<uint64_t>(*len));
  if (res.ec == asio::error::eof) co_return Fail(Error::Io("EOF"));
  if (res.ec) co_return Fail(Error::Io("Read error - " + ReadErrorText(res.ec) + "\n"));
  co_return cust_error::Status{};
}

}  // namespace korvald::tcp_clien_api
