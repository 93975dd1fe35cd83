#include "tcp_clien_api/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "Velkorn/logger/logger.h"

namespace korvald::tcp_clien_api {

using asio::ip::tcp;

TcpStream::TcpStream(tcp::socket socket, std::optional<service::PeerT> peer)
    : socket_(std::move(socket)), timer_(socket_.get_executor()) {
  error_code ec;
  if (peer) {
    peer_ = std::move(*peer);
  } else {
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) peer_ = service::PeerOf(ep);
  }
  // Writes are tried at once (Write); a full send buffer must answer would_block, not block.
  socket_.non_blocking(true, ec);
  timer_.expires_at(std::chrono::steady_clock::time_point::max());
}

void TcpStream::Start() {
  asio::co_spawn(socket_.get_executor(), Watch(), [](std::exception_ptr e) {
    if (e) LOG_ERROR("tcp deadline watcher ended by an exception");
  });
}

asio::awaitable<void> TcpStream::Watch() {
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // woken by a new deadline, an expiry or the close: the loop looks again
    if (closed_) break;
    if (timer_.expiry() <= std::chrono::steady_clock::now()) {
      // The deadline passed: cut off whatever is pending; later operations fail at once.
      timed_out_ = true;
      error_code ignored;
      socket_.cancel(ignored);
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
    }
  }
}

error_code TcpStream::Fix(error_code ec) const {
  if (timed_out_ && (!ec || ec == asio::error::operation_aborted)) return asio::error::timed_out;
  return ec;
}

asio::awaitable<IoResult> TcpStream::ReadSome(std::span<uint8_t> buf) {
  if (timed_out_) co_return IoResult{asio::error::timed_out, 0};
  if (read_failed_) co_return IoResult{read_failed_, 0};
  // The replies held so far go out before the connection waits for more requests.
  if (!out_.empty()) {
    if (error_code ec = co_await Flush()) co_return IoResult{ec, 0};
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  ec = Fix(ec);
  // The reactor waits for a new readiness edge before it reads again after a failed read, and a
  // reset socket never gives one: a read after a reset would wait forever. The end of the stream
  // stays its answer.
  if (ec && ec != asio::error::timed_out) read_failed_ = ec;
  co_return IoResult{ec, n};
}

asio::awaitable<error_code> TcpStream::Write(std::span<const uint8_t> bytes) {
  if (timed_out_) co_return asio::error::timed_out;
  if (hold_ && out_.size() + bytes.size() <= kGatherBytes) {
    Hold(bytes);
    co_return error_code{};
  }
  if (!out_.empty()) {
    if (error_code ec = co_await Flush()) co_return ec;
  }
  co_return co_await WriteNow(bytes);
}

bool TcpStream::TryHold(std::span<const uint8_t> bytes) {
  if (timed_out_ || !hold_ || out_.size() + bytes.size() > kGatherBytes) return false;
  Hold(bytes);
  return true;
}

void TcpStream::Hold(std::span<const uint8_t> bytes) {
  if (out_.empty()) held_at_ = std::chrono::steady_clock::now();
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

asio::awaitable<error_code> TcpStream::FlushOlderThan(std::chrono::steady_clock::duration age) {
  if (out_.empty() || std::chrono::steady_clock::now() - held_at_ < age) co_return error_code{};
  co_return co_await Flush();
}

asio::awaitable<error_code> TcpStream::Flush() {
  if (out_.empty()) co_return error_code{};
  // Only this connection's coroutine writes, and it waits here: nothing appends meanwhile.
  error_code ec = co_await WriteNow(out_);
  out_.clear();
  co_return ec;
}

asio::awaitable<error_code> TcpStream::WriteNow(std::span<const uint8_t> bytes) {
  if (timed_out_) co_return asio::error::timed_out;
  // A reply nearly always fits in the socket's send buffer: written at once, it needs no trip
  // through the scheduler. Only what is left waits for the socket to take it.
  if (!closed_ && !bytes.empty()) {
    error_code ec;
    const size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec && n == bytes.size()) co_return error_code{};
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return Fix(ec);
    bytes = bytes.subspan(ec ? 0 : n);
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return Fix(ec);
}

error_code TcpStream::SetDeadline(std::chrono::steady_clock::duration d) {
  if (closed_) return asio::error::bad_descriptor;
  timed_out_ = false;
  timer_.expires_after(d);
  return {};
}

error_code TcpStream::ClearDeadline() {
  if (closed_) return asio::error::bad_descriptor;
  timed_out_ = false;
  timer_.expires_at(std::chrono::steady_clock::time_point::max());
  return {};
}

void TcpStream::CloseOnStrand() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
}

void TcpStream::Close() {
  // Runs at once when called on the connection's strand, else is queued there.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->CloseOnStrand(); });
}

}  // namespace korvald::tcp_clien_api
