/*
 * Ties a listener's life to a wait group. Start counts the accept loop and Track counts each
 * connection; the loop's completion and each ticket's End give the counts back, so Wait returns
 * only when all have finished. Stop sets stopping_ under the lock, which makes any later Track
 * refuse. It then posts the acceptor's close to the acceptor's executor, which makes the pending
 * accept fail and the loop leave, and calls a copy of every tracked close.
 */
#include "service/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "Velkorn/Util/debug_check.h"
#include "Velkorn/logger/logger.h"
#include "service/accept_backoff.h"
#include "service/descriptor_limits.h"
#include "service/runtime.h"

namespace korvald::service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string JoinHostPort(const std::string& host, int64_t port) {
  // A host with a colon is taken as IPv6 and bracketed: "::1" with 8080 gives "[::1]:8080".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

asio::awaitable<void> AcceptLoop(std::string name, std::shared_ptr<tcp::acceptor> acceptor,
                                 ListenerT::OnAccept on_accept) {
  AcceptBackoffT backoff(name, DescriptorLimitsT::Process());
  asio::steady_timer pause(acceptor->get_executor());
  tcp::endpoint peer;
  for (;;) {
    // The connection's strand is named first: no class temporary inside the await.
    auto strand = asio::make_strand(Rt().Io());
    auto [ec, socket] =
        co_await acceptor->async_accept(strand, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Stop's close of the acceptor ends the loop here; any other error keeps it accepting.
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) break;
      if (backoff.OutOfDescriptors(ec)) {
        pause.expires_after(AcceptBackoffT::kPause);
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      LOG_ERROR("accept error", ec.message());
      continue;
    }
    backoff.Accepted();
    if (backoff.OverReserve(socket.native_handle())) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // on_accept runs on this coroutine, so the next accept waits until it returns.
    on_accept(std::move(socket), PeerOf(peer));
  }
  // Also closes the acceptor when the loop left on operation_aborted while it was still open.
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

ListenerT::Ticket& ListenerT::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    // Gives back the count of the ticket held before taking over the other one; a self-move
    // changes nothing.
    End();
    listener_ = std::move(o.listener_);
    id_ = o.id_;
  }
  return *this;
}

void ListenerT::Ticket::End() {
  if (!listener_) return;
  // Emptied before Untrack so that a second End, or the destructor after End, does nothing; the
  // local copy keeps the listener alive through Untrack even if this ticket held the last
  // reference.
  std::shared_ptr<ListenerT> l = std::move(listener_);
  listener_.reset();
  l->Untrack(id_);
}

cust_error::Result<std::shared_ptr<ListenerT>> ListenerT::Open(std::string name,
                                                               const std::string& host,
                                                               int64_t port) {
  const std::string joined = JoinHostPort(host, port);
  auto cannot = [&joined](const std::string& reason) {
    return cust_error::Fail(cust_error::Error::Io("listen tcp " + joined + ": " + reason));
  };
  // Checked before parsing: port 70000 gives "listen tcp <host>:70000: invalid port".
  if (port < 0 || port > 65535) return cannot("invalid port");
  boost::system::error_code ec;
  // An empty host becomes the IPv4 wildcard address.
  asio::ip::address ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::make_address(host, ec);
  if (ec) return cannot(ec.message());
  auto acceptor = std::make_shared<tcp::acceptor>(Rt().Io());
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  // Each step runs only if the one before it succeeded, so the first error is the one reported.
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return cannot(ec.message());
  // Built with new because the constructor is private.
  return std::shared_ptr<ListenerT>(new ListenerT(std::move(name), std::move(acceptor)));
}

void ListenerT::Start(OnAccept on_accept) {
  // Counted before the spawn so Wait cannot return before the loop starts; the completion holds
  // self, which keeps the listener alive until Done.
  wg_.Add();  // the accept loop
  asio::co_spawn(acceptor_->get_executor(), AcceptLoop(name_, acceptor_, std::move(on_accept)),
                 [self = shared_from_this()](std::exception_ptr e) {
                   if (e) LOG_ERROR(self->name_ + " accept loop ended by an exception");
                   self->wg_.Done();
                 });
}

std::optional<ListenerT::Ticket> ListenerT::Track(std::function<void()> close) {
  std::lock_guard lk(mtx_);
  if (stopping_) return std::nullopt;
  const uint64_t id = ++next_;
  closes_.emplace(id, std::move(close));
  // Added under the same lock that checks stopping_, so no count is added once Stop has run.
  wg_.Add();
  return Ticket(shared_from_this(), id);
}

void ListenerT::Untrack(uint64_t id) {
  {
    std::lock_guard lk(mtx_);
    const size_t erased = closes_.erase(id);
    KORVALD_DCHECK(erased == 1, "a ticket ends its connection's count once");
  }
  // Called after the erase, so when Wait returns every close has already left closes_ and its
  // check holds.
  wg_.Done();
}

bool ListenerT::Stopping() const {
  std::lock_guard lk(mtx_);
  return stopping_;
}

void ListenerT::Stop() {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard lk(mtx_);
    if (stopping_) return;
    stopping_ = true;
    // Copied under the lock and called after it is released, because a close that ended its ticket
    // at once would need mtx_ in Untrack.
    for (auto& [id, close] : closes_) closes.push_back(close);
  }
  // The acceptor is only used on its own executor; the captured pointer keeps it alive until the
  // post runs.
  asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  for (auto& close : closes) close();
}

void ListenerT::Wait() {
  wg_.Wait();
  std::lock_guard lk(mtx_);
  KORVALD_DCHECK(closes_.empty(), "every connection of a stopped listener has ended");
}

}  // namespace korvald::service
