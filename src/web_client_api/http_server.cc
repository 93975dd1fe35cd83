#include "web_client_api/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/client_address.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/repeat_gate.h"
#include "cust_error/catalogue.h"
#include "service/accept_backoff.h"
#include "service/descriptor_limits.h"
#include "service/ended_by_exception.h"
#include "service/runtime.h"
#include "service/wait_group.h"
#include "web_client_api/blocking.h"
#include "web_client_api/dispatcher.h"
#include "web_client_api/http_common.h"
#include "web_client_api/login.h"
#include "web_client_api/query_api.h"
#include "web_client_api/request_head.h"
#include "web_client_api/request_reader.h"
#include "web_client_api/static_files.h"
#include "web_client_api/uid_store.h"
#include "web_client_api/web_api.h"
#include "web_client_api/ws_channel.h"

namespace korvald::web_client_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

using service::WaitGroup;

// A plain HTTP connection: its client address text, its stream (set once its coroutine runs;
// touched only on the stream's own strand) and whether it waits for the head of a request (idle)
// rather than handling one.
struct ConnT {
  std::string address;
  beast::tcp_stream* stream = nullptr;  // named once its coroutine runs
  bool idle = false;
  bool doomed = false;  // chosen to make room before its stream was named: it ends on starting
};

struct Server {
  std::atomic<bool> quit{false};
  WaitGroup wg;
  std::mutex mu;
  std::shared_ptr<tcp::acceptor> acceptor;  // guarded by mu
  uint64_t next = 0;                        // guarded by mu
  std::map<uint64_t, ConnT> conns;          // plain HTTP connections by age, guarded by mu
  // How many of `conns` each client address has; guarded by mu.
  std::unordered_map<std::string, size_t> per_address;
  size_t open = 0;           // connections, websockets included; guarded by mu
  size_t limit = 0;          // set by StartHttp
  size_t address_limit = 0;  // plain HTTP connections of one address; set by StartHttp
  std::unique_ptr<DispatcherT> dispatcher;
};

Server& S() {
  static Server* s = new Server();
  return *s;
}

// Closes the connection `id` on its own strand, if it is still registered.
void CloseOnItsStrand(uint64_t id, const asio::any_io_executor& ex) {
  asio::post(ex, [id] {
    std::lock_guard lk(S().mu);
    auto it = S().conns.find(id);
    if (it != S().conns.end()) it->second.stream->close();
  });
}

std::string RemoteText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// A line that a client can make the server repeat, let out once a minute per client address
// (`gate` is that line's own), with the count held back.
void LogPerClient(logger::RepeatGateT& gate, const std::string& address, const std::string& line) {
  if (auto out = gate.Pass(address, line)) LOG_ERROR(*out);
}

logger::RepeatGateT& WriteFailures() {
  static auto* gate = new logger::RepeatGateT();
  return *gate;
}

logger::RepeatGateT& Refusals() {
  static auto* gate = new logger::RepeatGateT();
  return *gate;
}

std::string InfoBody() {
  return "{\"product\":\"zorb\",\"protocol\":1,\"server-version\":\"" + MainVersion + "\"}";
}

// Answers a routed GET (or a HEAD of a static file) other than the websocket; `segments` are
// those of the clean path, each decoded.
Response Handle(const Request& req, const std::vector<std::string>& segments,
                const std::string& query, const std::string& remote) {
  Response res{http::status::ok, 11};
  SetupResponse(res);
  const std::string& first = segments.front();
  if (first == "login") {
    LoginReplyT reply = Authorization(ParseQuery(query), util::ClientAddressText(remote));
    if (!reply.uid.empty()) res.set("session-uid", reply.uid);
    res.body() = std::move(reply.body);
  } else if (first == "info") {
    SessionsKey().Sweep(NowUnix());
    res.body() = InfoBody();
  } else if (first == "api" && segments.size() > 1) {
    SessionsKey().Sweep(NowUnix());
    QueryReplyT reply = Api(segments[1], ParseQuery(query));
    if (reply.json) res.set(http::field::content_type, "application/json");
    res.body() = std::move(reply.body);
  } else {
    ServeStatic(config::MainPath + "client/", first, req, res);
  }
  return res;
}

// Where a request goes: refused (a bad escape), redirected to its clean path, answered with the
// cross-origin fields alone (any method but GET, and HEAD of a static file; "OPTIONS *"), the
// websocket, or a handler. `segments` are those of the clean path, each decoded.
struct RouteT {
  enum Kind { kRefuse, kRedirect, kCrossOrigin, kWs, kHandle } kind = kRefuse;
  std::string path;                   // kRedirect: the clean path
  std::string location;               // kRedirect: with the query
  std::vector<std::string> segments;  // kWs, kHandle
};

RouteT Route(const Request& req, const RequestTargetT& target) {
  RouteT route;
  const bool get = req.method() == http::verb::get && req.method_string() == "GET";
  const bool head = req.method() == http::verb::head && req.method_string() == "HEAD";
  if (target.asterisk) {
    route.kind = RouteT::kCrossOrigin;
    return route;
  }
  auto path = DecodeUnreserved(target.path);
  if (!path) return route;
  route.path = CleanRequestPath(*path);
  if (route.path != *path) {
    route.kind = RouteT::kRedirect;
    route.location = target.query.empty() ? route.path : route.path + "?" + target.query;
    return route;
  }
  auto segments = PathSegments(route.path);
  if (!segments) return route;
  route.segments = std::move(*segments);
  const std::string& first = route.segments.front();
  const bool is_static = first != "login" && first != "info" && first != "ws" &&
                         !(first == "api" && route.segments.size() > 1);
  if (!get && !(head && is_static)) {
    route.kind = RouteT::kCrossOrigin;
  } else {
    route.kind = first == "ws" ? RouteT::kWs : RouteT::kHandle;
  }
  return route;
}

// Whether the connection waits for a request to come: a client whose next request is already
// here, read or not (it pipelines), is busy.
bool WaitsForRequest(beast::tcp_stream& stream, const beast::flat_buffer& buffer) {
  if (buffer.size() > 0) return false;
  beast::error_code ec;
  return stream.socket().available(ec) == 0 && !ec;
}

// Takes the plain connection `id` out of the table and out of its address's count (nothing when
// it is no longer there). REQUIRES: S().mu held.
void Unregister(uint64_t id) {
  Server& s = S();
  auto it = s.conns.find(id);
  if (it == s.conns.end()) return;
  auto pa = s.per_address.find(it->second.address);
  if (pa != s.per_address.end() && --pa->second == 0) s.per_address.erase(pa);
  s.conns.erase(it);
}

// Names the connection's stream, so that StopHttp and a new connection at a limit can close it;
// the stream is only touched on its own strand. The entry itself was made at the accept.
struct Registration {
  uint64_t id;
  bool doomed = false;  // the connection was closed to make room before it started
  Registration(uint64_t id, beast::tcp_stream* stream) : id(id) {
    std::lock_guard lk(S().mu);
    auto it = S().conns.find(id);
    if (it == S().conns.end()) return;
    it->second.stream = stream;
    doomed = it->second.doomed;
  }
  ~Registration() { Drop(); }
  // The connection leaves the plain ones (it ends, or becomes a websocket).
  void Drop() {
    std::lock_guard lk(S().mu);
    Unregister(id);
  }
  void SetIdle(bool idle) {
    std::lock_guard lk(S().mu);
    auto it = S().conns.find(id);
    if (it != S().conns.end()) it->second.idle = idle;
  }
};

asio::awaitable<void> RunConnection(tcp::socket socket, uint64_t id, std::string remote) {
  const std::string address = util::ClientAddressText(remote);
  beast::tcp_stream stream(std::move(socket));
  Registration reg(id, &stream);
  // StopHttp has walked the connections without this one, or a newer one took its place.
  if (S().quit.load() || reg.doomed) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    reg.SetIdle(WaitsForRequest(stream, buffer));
    stream.expires_after(kRequestTimeout);
    const ReadOutcomeT got = co_await ReadRequest(stream, buffer, parser);
    stream.expires_never();
    if (got.kind == ReadOutcomeT::kGone) break;
    if (got.kind == ReadOutcomeT::kRefused) {
      co_await Refuse(stream, got.refusal);
      co_return;
    }
    reg.SetIdle(false);
    Request req = parser.release();
    auto target = ReadTarget(req);
    const RouteT route = target ? Route(req, *target) : RouteT();
    if (route.kind == RouteT::kRefuse) {
      co_await Refuse(stream, target ? http::status::bad_request : target.error());
      co_return;
    }
    Response res;
    if (route.kind == RouteT::kRedirect) {
      res = Response{http::status::moved_permanently, 11};
      res.set(http::field::location, route.location);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + route.path + "\">Moved Permanently</a>.\n\n";
    } else if (route.kind == RouteT::kCrossOrigin) {
      res = Response{http::status::ok, 11};
      SetupResponse(res);
    } else if (route.kind == RouteT::kWs) {
      reg.Drop();
      co_await RunWsChannel(std::move(stream), std::move(req), remote, *S().dispatcher);
      co_return;
    } else {
      auto work = [&req, &route, query = target->query, remote] {
        return Handle(req, route.segments, query, remote);
      };
      res = co_await RunBlocking(std::move(work));
    }
    const bool head = req.method() == http::verb::head;
    res.keep_alive(req.keep_alive());
    if (res.keep_alive() && req.version() < 11) res.set(http::field::connection, "keep-alive");
    // A 304 carries no body and no length of its own.
    if (res.result() != http::status::not_modified) res.prepare_payload();
    if (head) res.body().clear();  // the length stays that of the body a GET gets
    // A client that does not read its replies is closed: it holds no place past the deadline.
    stream.expires_after(kWriteDeadline);
    auto [wec, wn] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
    (void)wn;
    stream.expires_never();
    if (wec) {
      LogPerClient(WriteFailures(), address, wec.message());
      break;
    }
    if (!res.keep_alive() || S().quit.load()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Closes the oldest plain connection that waits for a request and matches `pick`, else the
// oldest one accepted whose coroutine has not started yet (it has read nothing: it ends as it
// starts); false when there is neither. REQUIRES: S().mu held.
template <typename Pick>
bool CloseOldestIdle(Pick pick) {
  Server& s = S();
  auto idle = std::find_if(s.conns.begin(), s.conns.end(), [&](const auto& c) {
    return c.second.idle && c.second.stream != nullptr && pick(c.second);
  });
  if (idle != s.conns.end()) {
    idle->second.idle = false;  // chosen once
    CloseOnItsStrand(idle->first, idle->second.stream->get_executor());
    return true;
  }
  auto pending = std::find_if(s.conns.begin(), s.conns.end(), [&](const auto& c) {
    return c.second.stream == nullptr && !c.second.doomed && pick(c.second);
  });
  if (pending == s.conns.end()) return false;
  pending->second.doomed = true;
  return true;
}

// Room for a new connection from `address`: at the address's cap its own oldest idle connection
// makes room, at the server's limit the oldest idle one of any address; when there is none, the
// refusal's text (the new connection is closed at once). REQUIRES: S().mu held.
std::optional<std::string> MakeRoom(const std::string& address) {
  Server& s = S();
  auto pa = s.per_address.find(address);
  if (pa != s.per_address.end() && pa->second >= s.address_limit) {
    if (CloseOldestIdle([&](const ConnT& c) { return c.address == address; })) return std::nullopt;
    return "http connection closed at once: " + address + " holds " +
           std::to_string(s.address_limit) + " connections, none of them idle";
  }
  if (s.open >= s.limit) {
    if (CloseOldestIdle([](const ConnT&) { return true; })) return std::nullopt;
    return "http connection closed at once from " + address + ": all " + std::to_string(s.limit) +
           " connections are busy";
  }
  return std::nullopt;
}

void StartConnection(tcp::socket socket, const tcp::endpoint& peer) {
  Server& s = S();
  uint64_t id = 0;
  // The address is taken from the accept: a peer that resets at once leaves the socket none.
  std::string remote = RemoteText(peer);
  const std::string address = util::ClientAddressText(remote);
  // Replies leave at once: no waiting for the peer's delayed acknowledgement (websockets too).
  beast::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  auto holder = std::make_shared<tcp::socket>(std::move(socket));
  std::optional<std::string> refused;
  {
    std::lock_guard lk(s.mu);
    if (s.quit.load()) return;
    refused = MakeRoom(address);
    if (!refused) {
      id = ++s.next;
      ++s.open;
      s.conns[id] = ConnT{address};
      ++s.per_address[address];
      s.wg.Add();
    }
  }
  if (refused) {
    LogPerClient(Refusals(), address, *refused);
    return;  // the socket closes with its holder
  }
  asio::co_spawn(holder->get_executor(), RunConnection(std::move(*holder), id, std::move(remote)),
                 [id](std::exception_ptr e) {
                   service::LogEndedByException(e, "http connection");
                   {
                     std::lock_guard lk(S().mu);
                     Unregister(id);
                     --S().open;
                   }
                   S().wg.Done();
                 });
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  Server& s = S();
  service::AcceptBackoffT backoff("http", service::DescriptorLimitsT::Process());
  asio::steady_timer pause(acceptor->get_executor());
  tcp::endpoint peer;
  for (;;) {
    // The connection's strand is named first: no class temporary inside the await.
    auto strand = asio::make_strand(service::Rt().Io());
    auto [ec, socket] = co_await acceptor->async_accept(strand, peer, as_tuple(use_awaitable));
    if (ec) {
      if (s.quit.load() || !acceptor->is_open()) break;
      if (backoff.OutOfDescriptors(ec)) {
        pause.expires_after(service::AcceptBackoffT::kPause);
        (void)co_await pause.async_wait(as_tuple(use_awaitable));
        continue;
      }
      LOG_ERROR("accept error", ec.message());
      continue;
    }
    backoff.Accepted();
    if (backoff.OverReserve(socket.native_handle())) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    StartConnection(std::move(socket), peer);
  }
}

}  // namespace

cust_error::Status StartHttp(const std::string& host, int64_t port) {
  Server& s = S();
  if (!s.dispatcher) s.dispatcher = std::make_unique<DispatcherT>(AllHandlers());
  std::string address = host + ":" + std::to_string(port);
  LOG_INFO("http server start: ", address);
  auto cannotListen = [&address](const std::string& reason) {
    return cust_error::Fail(cust_error::Error::Io("listen tcp " + address + ": " + reason));
  };
  beast::error_code ec;
  asio::ip::address ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::make_address(host, ec);
  if (ec) return cannotListen(ec.message());
  if (port < 0 || port > 65535) return cannotListen("invalid port");
  auto acceptor = std::make_shared<tcp::acceptor>(service::Rt().Io());
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return cannotListen(ec.message());
  {
    std::lock_guard lk(s.mu);
    s.acceptor = acceptor;
    s.limit = service::DescriptorLimitsT::Process().web_connections;
    s.address_limit = service::DescriptorLimitsT::Process().web_per_address;
    s.wg.Add();
  }
  // On the acceptor's own context, where StopHttp's close is posted too.
  asio::co_spawn(acceptor->get_executor(), AcceptLoop(acceptor), [](std::exception_ptr e) {
    if (e) LOG_ERROR("http accept loop ended by an exception");
    S().wg.Done();
  });
  return {};
}

void StopHttp() {
  Server& s = S();
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lk(s.mu);
    s.quit.store(true);
    acceptor = s.acceptor;
  }
  if (!acceptor) return;
  asio::post(acceptor->get_executor(), [acceptor] {
    beast::error_code ignored;
    acceptor->close(ignored);
  });
  std::vector<std::pair<uint64_t, asio::any_io_executor>> open;
  {
    std::lock_guard lk(s.mu);
    // A connection whose coroutine has not named its stream yet sees `quit` when it does.
    for (auto& [id, c] : s.conns) {
      if (c.stream) open.emplace_back(id, c.stream->get_executor());
    }
  }
  for (auto& [id, ex] : open) CloseOnItsStrand(id, ex);
  CloseAllWs();
  s.wg.Wait();
}

}  // namespace korvald::web_client_api
