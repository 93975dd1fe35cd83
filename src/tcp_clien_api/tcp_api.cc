#include "tcp_clien_api/tcp_api.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "Velkorn/logger/logger.h"
#include "service/runtime.h"

namespace korvald::tcp_clien_api {

std::string MainVersion;

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::mutex g_mu;
std::shared_ptr<tcp::acceptor> g_acceptor;  // guarded by g_mu

asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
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
  {
    std::lock_guard lk(g_mu);
    g_acceptor = acceptor;
  }
  asio::co_spawn(service::Rt().Io(), AcceptLoop(acceptor), [](std::exception_ptr e) {
    if (e) LOG_ERROR("tcp accept loop ended by an exception");
  });
  return {};
}

void Dispose() {
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lk(g_mu);
    acceptor = std::move(g_acceptor);
  }
  if (!acceptor) return;
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

}  // namespace korvald::tcp_clien_api
