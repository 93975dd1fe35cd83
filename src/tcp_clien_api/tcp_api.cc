#include "tcp_clien_api/tcp_api.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "Velkorn/Util/client_address.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/repeat_gate.h"
#include "service/accept_backoff.h"
#include "service/conn_quota.h"
#include "service/descriptor_limits.h"
#include "service/ended_by_exception.h"
#include "service/runtime.h"
#include "service/wait_group.h"
#include "tcp_clien_api/account_watch.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/connection.h"
#include "tcp_clien_api/dbs.h"
#include "tcp_clien_api/sessions.h"
#include "tcp_clien_api/stream.h"

namespace korvald::tcp_clien_api {

std::string MainVersion;

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Counts the accept loop, the session ticker and every connection; Dispose waits until it is back
// to 0.
using service::WaitGroup;

struct Server {
  std::atomic<bool> stop{false};
  std::atomic<bool> quit{false};
  WaitGroup wg;
  std::mutex mu;
  std::shared_ptr<tcp::acceptor> acceptor;             // guarded by mu
  std::shared_ptr<asio::steady_timer> ticker;          // guarded by mu
  std::map<uint64_t, std::shared_ptr<StreamI>> conns;  // the connection set, guarded by mu
  uint64_t next_conn_id = 0;                           // guarded by mu
  // The places of connections not logged in yet, in total and per client address; set by
  // StartTCP before the accept loop runs.
  std::shared_ptr<service::ConnQuotaT> strangers;
};

Server& S() {
  static Server* s = new Server();
  return *s;
}

// One refusal line a minute per client address, with the count held back.
void LogStrangerRefused(const std::string& address, service::ConnQuotaT::Refusal why) {
  static auto* gate = new logger::RepeatGateT();
  const service::ConnQuotaT& q = *S().strangers;
  const std::string line = why == service::ConnQuotaT::Refusal::kKeyFull
                               ? "tcp connection closed at once: " + address + " holds " +
                                     std::to_string(q.PerKeyCap()) + " connections not logged in"
                               : "tcp connection closed at once from " + address + ": " +
                                     std::to_string(q.TotalCap()) +
                                     " connections are not logged in";
  if (auto out = gate->Pass(address, line)) LOG_ERROR(*out);
}

void StartConnection(tcp::socket socket, const tcp::endpoint& peer) {
  Server& s = S();
  // The address is taken from the accept: a peer that resets at once leaves the socket none.
  std::string remote = EndpointText(peer);
  const std::string address = util::ClientAddressText(remote);
  service::ConnQuotaT::Refusal why{};
  service::ConnQuotaT::Slot stranger = s.strangers->TryTake(address, &why);
  if (!stranger) {
    boost::system::error_code ignored;
    socket.close(ignored);
    LogStrangerRefused(address, why);
    return;
  }
  // Every reply leaves in one write: holding small replies back for the peer's acknowledgement
  // (Nagle) only delays a client that sends several requests before it reads.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  // The connection's coroutine runs where its socket and timers live.
  const auto ex = socket.get_executor();
  auto stream = std::make_shared<TcpStream>(std::move(socket), std::move(remote));
  stream->Start();
  uint64_t id = 0;
  {
    std::lock_guard lk(s.mu);
    if (s.quit.load()) {
      stream->Close();
      return;
    }
    id = ++s.next_conn_id;
    s.conns[id] = stream;
    s.wg.Add();
  }
  auto run = RunConnection(stream, s.stop, std::move(stranger));
  asio::co_spawn(ex, std::move(run), [id](std::exception_ptr e) {
    service::LogEndedByException(e, "tcp connection");
    Server& s = S();
    std::shared_ptr<StreamI> gone;
    {
      std::lock_guard lk(s.mu);
      auto it = s.conns.find(id);
      if (it != s.conns.end()) {
        gone = std::move(it->second);
        s.conns.erase(it);
      }
    }
    if (gone) gone->Close();
    s.wg.Done();
  });
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  Server& s = S();
  service::AcceptBackoffT backoff("tcp", service::DescriptorLimitsT::Process());
  asio::steady_timer pause(acceptor->get_executor());
  tcp::endpoint peer;
  for (;;) {
    // The connection's strand is named first: no class temporary inside the await.
    auto strand = asio::make_strand(service::Rt().Io());
    auto [ec, socket] =
        co_await acceptor->async_accept(strand, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (s.quit.load() || !acceptor->is_open()) break;
      if (backoff.OutOfDescriptors(ec)) {
        pause.expires_after(service::AcceptBackoffT::kPause);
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
    StartConnection(std::move(socket), peer);
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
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

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

cust_error::Status StartTCP(const std::string& address, int64_t configured_port) {
  int64_t port = EffectivePort(configured_port);
  std::string joined = JoinHostPort(address, port);
  if (port < 0 || port > 65535) {
    return cust_error::Fail(
        cust_error::Error::InvalidArgument("listen tcp " + joined + ": invalid port"));
  }
  boost::system::error_code ec;
  asio::ip::address ip = address.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                         : asio::ip::make_address(address, ec);
  if (ec) {
    return cust_error::Fail(
        cust_error::Error::InvalidArgument("listen tcp " + joined + ": " + ec.message()));
  }
  auto acceptor = std::make_shared<tcp::acceptor>(service::Rt().Io());
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return cust_error::Fail(cust_error::Error::Io("listen tcp " + joined + ": " + ec.message()));
  Server& s = S();
  auto ticker = std::make_shared<asio::steady_timer>(service::Rt().Io());
  const service::DescriptorLimitsT& limits = service::DescriptorLimitsT::Process();
  {
    std::lock_guard lk(s.mu);
    if (!s.strangers) {
      s.strangers =
          service::ConnQuotaT::Make(limits.tcp_strangers, limits.tcp_strangers_per_address);
    }
    s.acceptor = acceptor;
    s.ticker = ticker;
    s.wg.Add();  // the accept loop
    s.wg.Add();  // the session ticker
  }
  StartAccountWatch();
  // Each coroutine runs on the executor of the object it waits on, where Dispose's cancel and
  // close are posted too: the network contexts are threads of their own, and a timer or an
  // acceptor is used from one of them only.
  asio::co_spawn(ticker->get_executor(), SessionTicker(ticker), [](std::exception_ptr e) {
    if (e) LOG_ERROR("tcp session ticker ended by an exception");
    S().wg.Done();
  });
  asio::co_spawn(acceptor->get_executor(), AcceptLoop(acceptor), [](std::exception_ptr e) {
    if (e) LOG_ERROR("tcp accept loop ended by an exception");
    S().wg.Done();
  });
  return {};
}

void Dispose() {
  Server& s = S();
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<asio::steady_timer> ticker;
  std::vector<std::shared_ptr<StreamI>> conns;
  {
    std::lock_guard lk(s.mu);
    s.quit.store(true);
    s.stop.store(true);
    acceptor = s.acceptor;
    ticker = s.ticker;
    for (auto& [id, c] : s.conns) conns.push_back(c);
  }
  if (!acceptor) return;
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  asio::post(ticker->get_executor(), [ticker] { ticker->cancel(); });
  for (auto& c : conns) c->Close();
  s.wg.Wait();
  StopAccountWatch();
}

}  // namespace korvald::tcp_clien_api
