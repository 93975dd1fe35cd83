#include "tcp_clien_api/tcp_api.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "Velkorn/logger/client_line.h"
#include "Velkorn/logger/logger.h"
#include "service/conn_quota.h"
#include "service/descriptor_limits.h"
#include "service/ended_by_exception.h"
#include "service/listener.h"
#include "service/peer.h"
#include "service/runtime.h"
#include "service/wait_group.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/connection.h"
#include "tcp_clien_api/dbs.h"
#include "tcp_clien_api/sessions.h"
#include "tcp_clien_api/stream.h"
#include "users/account_watch.h"

namespace korvald::tcp_clien_api {

std::string MainVersion;

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Server {
  std::atomic<bool> stop{false};
  std::atomic<bool> quit{false};
  std::mutex mu;
  std::shared_ptr<service::ListenerT> listener;  // guarded by mu
  std::shared_ptr<asio::steady_timer> ticker;    // guarded by mu
  service::WaitGroup ticking;  // the session ticker's coroutine; Dispose waits for it
  uint64_t sweep = 0;          // the parked sessions' sweep in the account watch; guarded by mu
  // The places of connections not logged in yet, in total and per client address, and those of
  // logged-in connections; set by StartTCP before the accept loop runs.
  std::shared_ptr<service::ConnQuotaT> strangers;
  MemberPlacesT members;
};

Server& S() {
  static Server* s = new Server();
  return *s;
}

// One refusal line a minute per client address, with the count held back.
void LogStrangerRefused(const std::string& address, service::ConnQuotaT::Refusal why) {
  static const logger::ClientLineT refusals(logger::Level::kError);
  const service::ConnQuotaT& q = *S().strangers;
  const std::string line = why == service::ConnQuotaT::Refusal::kKeyFull
                               ? "tcp connection closed at once: " + address + " holds " +
                                     std::to_string(q.PerKeyCap()) + " connections not logged in"
                               : "tcp connection closed at once from " + address + ": " +
                                     std::to_string(q.TotalCap()) +
                                     " connections are not logged in";
  refusals.Log(logger::ClientT{address}, line);
}

void StartConnection(service::ListenerT& listener, tcp::socket socket, service::PeerT peer) {
  Server& s = S();
  service::ConnQuotaT::Refusal why{};
  service::ConnQuotaT::Slot stranger = s.strangers->TryTake(peer.address, &why);
  if (!stranger) {
    boost::system::error_code ignored;
    socket.close(ignored);
    LogStrangerRefused(peer.address, why);
    return;
  }
  // Every reply leaves in one write: holding small replies back for the peer's acknowledgement
  // (Nagle) only delays a client that sends several requests before it reads.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  // The connection's coroutine runs where its socket and timers live.
  const auto ex = socket.get_executor();
  auto stream = std::make_shared<TcpStream>(std::move(socket), std::move(peer));
  stream->Start();
  std::optional<service::ListenerT::Ticket> ticket = listener.Track([stream] { stream->Close(); });
  if (!ticket) {
    stream->Close();
    return;
  }
  auto run = RunConnection(stream, s.stop, std::move(stranger), &s.members);
  asio::co_spawn(ex, std::move(run),
                 [stream, ticket = std::make_shared<service::ListenerT::Ticket>(
                              std::move(*ticket))](std::exception_ptr e) {
                   service::LogEndedByException(e, "tcp connection");
                   stream->Close();
                   ticket->End();
                 });
}

asio::awaitable<void> SessionTicker(std::shared_ptr<asio::steady_timer> timer) {
  Server& s = S();
  while (!s.quit.load()) {
    timer->expires_after(kTimeOut);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a cancel comes with quit set
    if (s.quit.load()) break;
    auto sweep = [] {
      Sessions().Sweep(std::chrono::system_clock::now(), DBs());
      return 0;
    };
    co_await RunBlocking(std::move(sweep));
  }
}

}  // namespace

int64_t EffectivePort(int64_t configured) { return configured == 0 ? 7777 : configured; }

cust_error::Status StartTCP(const std::string& address, int64_t configured_port) {
  auto listener = service::ListenerT::Open("tcp", address, EffectivePort(configured_port));
  if (!listener) return cust_error::Fail(listener.error());
  Server& s = S();
  auto ticker = std::make_shared<asio::steady_timer>(service::Rt().Io());
  const service::DescriptorLimitsT& limits = service::DescriptorLimitsT::Process();
  {
    std::lock_guard lk(s.mu);
    if (!s.strangers) {
      s.strangers =
          service::ConnQuotaT::Make(limits.tcp_strangers, limits.tcp_strangers_per_address);
      s.members.by_account =
          service::ConnQuotaT::Make(limits.tcp_members, limits.tcp_members_per_account);
      s.members.by_address =
          service::ConnQuotaT::Make(limits.tcp_members, limits.tcp_members_per_address);
    }
    s.listener = *listener;
    s.ticker = ticker;
    s.sweep = users::AccountWatch().AddSweep([] { DropStaleSessions(); });
  }
  // The ticker's coroutine runs on the timer's own io_context, where Dispose posts its cancel:
  // the network contexts are threads of their own, and a timer is used from one of them only.
  s.ticking.Add();
  asio::co_spawn(ticker->get_executor(), SessionTicker(ticker), [](std::exception_ptr e) {
    if (e) LOG_ERROR("tcp session ticker ended by an exception");
    S().ticking.Done();
  });
  service::ListenerT& l = **listener;
  l.Start([&l](tcp::socket socket, service::PeerT peer) {
    StartConnection(l, std::move(socket), std::move(peer));
  });
  return {};
}

void Dispose() {
  Server& s = S();
  std::shared_ptr<service::ListenerT> listener;
  std::shared_ptr<asio::steady_timer> ticker;
  uint64_t sweep = 0;
  {
    std::lock_guard lk(s.mu);
    s.quit.store(true);
    s.stop.store(true);
    listener = s.listener;
    ticker = s.ticker;
    sweep = s.sweep;
  }
  if (!listener) return;
  if (ticker) asio::post(ticker->get_executor(), [ticker] { ticker->cancel(); });
  listener->Stop();
  listener->Wait();
  s.ticking.Wait();
  users::AccountWatch().RemoveSweep(sweep);
}

}  // namespace korvald::tcp_clien_api
