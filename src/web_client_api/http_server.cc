#include "web_client_api/http_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Velkorn/Config/defaults.h"
#include "Velkorn/logger/client_line.h"
#include "Velkorn/logger/logger.h"
#include "cust_error/catalogue.h"
#include "service/conn_quota.h"
#include "service/descriptor_limits.h"
#include "service/ended_by_exception.h"
#include "service/listener.h"
#include "service/peer.h"
#include "service/runtime.h"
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

// A plain HTTP connection as the listener and the quota of places end it: its strand, and on
// that strand only its stream while its coroutine owns it, whether it waits for its client, and
// whether it was chosen to end before it started.
struct ConnT {
  explicit ConnT(asio::any_io_executor ex) : ex(std::move(ex)) {}
  const asio::any_io_executor ex;
  beast::tcp_stream* stream = nullptr;  // strand only
  bool waiting = false;                 // strand only: for a request (its place is evictable)
  bool doomed = false;                  // strand only: it ends as it starts

  // Ends the connection on its strand: its stream, or the stream it is about to name.
  static void Close(const std::shared_ptr<ConnT>& c) {
    asio::post(c->ex, [c] {
      if (c->stream) {
        c->stream->close();
      } else {
        c->doomed = true;
      }
    });
  }
  // Ends it to make room for a newcomer: as Close, unless it has stopped waiting meanwhile (a
  // request came); it then keeps its place until it ends.
  static void Evict(const std::shared_ptr<ConnT>& c) {
    asio::post(c->ex, [c] {
      if (!c->stream) {
        c->doomed = true;
      } else if (c->waiting) {
        c->stream->close();
      }
    });
  }
};

struct Server {
  std::atomic<bool> quit{false};
  std::mutex mu;
  std::shared_ptr<service::ListenerT> listener;  // guarded by mu
  // Web connections, websockets included, in total, and the plain ones per client address; set
  // by StartHttp.
  std::shared_ptr<service::ConnQuotaT> places;
  std::unique_ptr<DispatcherT> dispatcher;
};

Server& S() {
  static Server* s = new Server();
  return *s;
}

// Lines that a client can make the server repeat, let out once a minute per client address.
const logger::ClientLineT kHttpWriteFailures(logger::Level::kError);
const logger::ClientLineT kHttpRefusals(logger::Level::kError);

std::string InfoBody() {
  return "{\"product\":\"zorb\",\"protocol\":1,\"server-version\":\"" + MainVersion + "\"}";
}

// Answers a routed GET (or a HEAD of a static file) other than the websocket; `segments` are
// those of the clean path, each decoded.
Response Handle(const Request& req, const std::vector<std::string>& segments,
                const std::string& query, const std::string& address) {
  Response res{http::status::ok, 11};
  SetupResponse(res);
  const std::string& first = segments.front();
  if (first == "login") {
    LoginReplyT reply = Authorization(ParseQuery(query), address);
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

asio::awaitable<void> RunConnection(std::shared_ptr<ConnT> conn, tcp::socket socket,
                                    service::PeerT peer, service::ConnQuotaT::Slot place) {
  const std::string& address = peer.address;
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  struct Unname {
    ConnT& c;
    ~Unname() { c.stream = nullptr; }
  } unname{*conn};
  // StopHttp has closed the connections without this one, or a newer one took its place.
  if (S().quit.load() || conn->doomed) co_return;
  // While it waits for its client, its place may go to a newcomer at a cap.
  const service::ConnQuotaT::EvictFn evict = [conn] { ConnT::Evict(conn); };
  auto waiting = [&](bool waits) {
    conn->waiting = waits;
    if (waits) {
      place.Evictable(evict);
    } else {
      place.Busy();
    }
  };
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    waiting(WaitsForRequest(stream, buffer));
    stream.expires_after(kRequestTimeout);
    const ReadOutcomeT got = co_await ReadRequest(stream, buffer, parser);
    stream.expires_never();
    if (got.kind == ReadOutcomeT::kGone) break;
    waiting(false);
    if (got.kind == ReadOutcomeT::kRefused) {
      co_await Refuse(stream, got.refusal);
      co_return;
    }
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
      // A websocket counts among the web port's connections, and per account (ws_channel.h), no
      // longer among its address's plain ones.
      place.LeaveKey();
      conn->stream = nullptr;
      co_await RunWsChannel(std::move(stream), std::move(req), std::move(peer), *S().dispatcher);
      co_return;
    } else {
      auto work = [&req, &route, query = target->query, &address] {
        return Handle(req, route.segments, query, address);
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
      kHttpWriteFailures.Log(logger::ClientT{address}, wec.message());
      break;
    }
    if (!res.keep_alive() || S().quit.load()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// The refusal of a new connection from `address` for which no place was found.
std::string RefusalText(const std::string& address, service::ConnQuotaT::Refusal why) {
  const service::ConnQuotaT& q = *S().places;
  if (why == service::ConnQuotaT::Refusal::kKeyFull) {
    return "http connection closed at once: " + address + " holds " +
           std::to_string(q.PerKeyCap()) + " connections, none of them idle";
  }
  return "http connection closed at once from " + address + ": all " +
         std::to_string(q.TotalCap()) + " connections are busy";
}

void StartConnection(service::ListenerT& listener, tcp::socket socket, service::PeerT peer) {
  Server& s = S();
  // A place among the web port's connections and its address's plain ones: at a cap, the one
  // that has waited longest for its client makes room, else the new one is closed at once.
  service::ConnQuotaT::Refusal why{};
  service::ConnQuotaT::Slot place = s.places->TryTake(peer.address, &why);
  if (!place) {
    kHttpRefusals.Log(logger::ClientT{peer.address}, RefusalText(peer.address, why));
    return;  // the socket closes as it goes
  }
  // Replies leave at once: no waiting for the peer's delayed acknowledgement (websockets too).
  beast::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  const asio::any_io_executor ex = socket.get_executor();
  auto conn = std::make_shared<ConnT>(ex);
  // Accepted and not started yet, it has read nothing: it may make room too (it ends as it starts).
  place.Evictable([conn] { ConnT::Evict(conn); });
  std::optional<service::ListenerT::Ticket> ticket = listener.Track([conn] { ConnT::Close(conn); });
  if (!ticket) return;
  auto run = RunConnection(conn, std::move(socket), std::move(peer), std::move(place));
  asio::co_spawn(ex, std::move(run),
                 [ticket = std::make_shared<service::ListenerT::Ticket>(std::move(*ticket))](
                     std::exception_ptr e) {
                   service::LogEndedByException(e, "http connection");
                   ticket->End();
                 });
}

}  // namespace

cust_error::Status StartHttp(const std::string& host, int64_t port) {
  Server& s = S();
  if (!s.dispatcher) s.dispatcher = std::make_unique<DispatcherT>(AllHandlers());
  LOG_INFO("http server start: ", host + ":" + std::to_string(port));
  auto listener = service::ListenerT::Open("http", host, port);
  if (!listener) return cust_error::Fail(listener.error());
  const service::DescriptorLimitsT& limits = service::DescriptorLimitsT::Process();
  {
    std::lock_guard lk(s.mu);
    if (!s.places) {
      s.places = service::ConnQuotaT::Make(limits.web_connections, limits.web_per_address);
    }
    s.listener = *listener;
  }
  service::ListenerT& l = **listener;
  l.Start([&l](tcp::socket socket, service::PeerT peer) {
    StartConnection(l, std::move(socket), std::move(peer));
  });
  return {};
}

void StopHttp() {
  Server& s = S();
  std::shared_ptr<service::ListenerT> listener;
  {
    std::lock_guard lk(s.mu);
    s.quit.store(true);
    listener = s.listener;
  }
  if (!listener) return;
  listener->Stop();
  CloseAllWs();
  listener->Wait();
}

}  // namespace korvald::web_client_api
