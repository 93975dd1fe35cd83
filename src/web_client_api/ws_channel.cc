#include "web_client_api/ws_channel.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "Velkorn/Util/json_markup.h"
#include "Velkorn/logger/client_line.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/printable.h"
#include "Velkorn/state_info/state_info.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "service/conn_quota.h"
#include "service/descriptor_limits.h"
#include "service/runtime.h"
#include "users/account_watch.h"
#include "users/logins.h"
#include "web_client_api/blocking.h"
#include "web_client_api/dispatcher.h"
#include "web_client_api/http_common.h"
#include "web_client_api/session.h"
#include "web_client_api/uid_store.h"
#include "web_client_api/web_api_types/packet_codec.h"

namespace korvald::web_client_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

struct FrameT {
  bool text = true;
  std::string bytes;
  bool event = false;
};

class WsState : public std::enable_shared_from_this<WsState> {
 public:
  WsState(beast::tcp_stream stream, std::string remote, std::string uid,
          const DispatcherT& dispatcher)
      : ws(std::move(stream)),
        remote(std::move(remote)),
        uid(std::move(uid)),
        dispatcher(dispatcher),
        outSignal(ws.get_executor()),
        workerSignal(ws.get_executor()),
        deadline(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  const std::string remote;
  const std::string uid;
  const DispatcherT& dispatcher;
  std::unique_ptr<SessionT> session;  // set once, then `ready`
  // Set after `session`: the event bus calls the observer from other threads as soon as it is
  // attached, before the session (which needs the observer's key) exists.
  std::atomic<bool> ready{false};
  std::stop_source stop;
  std::atomic<bool> closed{false};

  // Strand only.
  std::deque<FrameT> out;
  size_t queuedEvents = 0;
  bool writerStop = false;
  size_t running = 0;
  asio::steady_timer outSignal;
  asio::steady_timer workerSignal;
  asio::steady_timer deadline;

  // Strand only: queues a frame for the writer.
  void Queue(FrameT f) {
    if (writerStop) return;
    if (f.event && ++queuedEvents > kMaxQueuedEvents) {
      LOG_ERROR(remote + " write: event queue full");
      CloseSocket();
      return;
    }
    out.push_back(std::move(f));
    outSignal.cancel();
  }

  void CloseSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  // Pool thread: one frame from decoding to its queued reply.
  void Work(FrameT frame) {
    std::optional<FrameT> reply;
    auto in = DecodeInPacket(frame.bytes);
    if (!in) {
      LOG_ERROR("decode pack:", in.error().Message());
    } else if (!closed.load()) {
      if (auto out = dispatcher.Dispatch(*in, *session)) {
        auto text = EncodeOutPacket(*out);
        if (!text) {
          LOG_ERROR("parse out pack:", text.error().Message());
          OutPacketT bad;
          bad.Command = in->Command;
          bad.Id = in->Id;
          FillError(bad, cust_error::BadPacket, -1);
          text = EncodeOutPacket(bad);
        }
        if (text && !closed.load()) reply = FrameT{frame.text, std::move(*text), false};
      }
    }
    asio::post(ws.get_executor(), [self = shared_from_this(), reply = std::move(reply)]() mutable {
      if (reply && !self->closed.load()) self->Queue(std::move(*reply));
      --self->running;
      self->workerSignal.cancel();
    });
  }
};

// The socket's observer on the event bus: encodes the event and hands it to the writer.
class Forwarder : public event::ObserverI {
 public:
  explicit Forwarder(std::weak_ptr<WsState> state) : state_(std::move(state)) {}

  void Notify(const std::shared_ptr<const event::EventT>& ev) override {
    auto s = state_.lock();
    if (!s || !s->ready.load(std::memory_order_acquire)) return;
    if (ev->Type == event::BaseStatus && HeldBaseConnected(*s, ev->Event)) return;
    std::string text;
    try {
      nlohmann::ordered_json j = *ev;
      text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      LOG_ERROR(e.what());
      return;
    }
    text = util::EscapeJsonMarkup(text);
    asio::post(s->ws.get_executor(), [s, text = std::move(text)]() mutable {
      s->Queue(FrameT{true, std::move(text), true});
    });
  }

 private:
  // A socket is not told that a base it holds is connected.
  static bool HeldBaseConnected(const WsState& s, const nlohmann::ordered_json& payload) {
    if (!payload.is_object()) return false;
    auto p = payload.find("p");
    if (p == payload.end() || !p->is_object()) return false;
    auto name = p->find("baseName");
    auto status = p->find("status");
    if (name == p->end() || !name->is_string() || status == p->end() ||
        !status->is_number_integer()) {
      return false;
    }
    return status->get<int64_t>() == 1 && s.session->Holds(name->get<std::string>());
  }

  std::weak_ptr<WsState> state_;
};

struct OpenSockets {
  std::mutex mx;
  uint64_t next = 0;
  std::map<uint64_t, std::weak_ptr<WsState>> list;  // guarded by mx
};

OpenSockets& Open() {
  static OpenSockets* s = new OpenSockets();
  return *s;
}

asio::awaitable<void> Writer(std::shared_ptr<WsState> s) {
  for (;;) {
    while (s->out.empty() && !s->writerStop) {
      s->outSignal.expires_at(asio::steady_timer::time_point::max());
      (void)co_await s->outSignal.async_wait(as_tuple(use_awaitable));
    }
    if (s->writerStop) break;
    FrameT f = std::move(s->out.front());
    s->out.pop_front();
    if (f.event) --s->queuedEvents;
    if (s->closed.load()) continue;
    // Writes come from this one writer only, so no two overlap; a write that misses its deadline
    // leaves the stream in an unknown state and ends the socket.
    s->deadline.expires_after(kWriteDeadline);
    s->deadline.async_wait([w = std::weak_ptr<WsState>(s)](beast::error_code ec) {
      if (ec) return;
      if (auto st = w.lock()) st->CloseSocket();
    });
    s->ws.text(f.text);
    auto [ec, n] = co_await s->ws.async_write(asio::buffer(f.bytes), as_tuple(use_awaitable));
    (void)n;
    s->deadline.cancel();
    if (ec) LOG_ERROR(s->remote + " write:", ec.message());
  }
  LOG_DEBUG("workerOut done");
}

// The websockets open, per account and in total (descriptor_limits.h).
service::ConnQuotaT& Places() {
  static auto* quota = new std::shared_ptr<service::ConnQuotaT>(
      service::ConnQuotaT::Make(service::DescriptorLimitsT::Process().websockets,
                                service::DescriptorLimitsT::Process().websockets_per_account));
  return **quota;
}

// One refusal line a minute per account and address, with the count held back.
void LogRefused(const logger::ClientT& who, const std::string& login,
                service::ConnQuotaT::Refusal why) {
  static const logger::ClientLineT refusals(logger::Level::kError);
  const std::string line = why == service::ConnQuotaT::Refusal::kKeyFull
                               ? "websocket refused: account " + login + " holds " +
                                     std::to_string(Places().PerKeyCap()) + " sockets"
                               : "websocket refused for account " + login + ": " +
                                     std::to_string(Places().TotalCap()) + " sockets are open";
  refusals.Log(who, line);
}

// Writes a refusal of the upgrade request within the write deadline and ends the sending side.
// REQUIRES: `res` outlives the await (a named local of the caller).
asio::awaitable<void> RefuseUpgrade(beast::tcp_stream& stream,
                                    const http::response<http::string_body>& res) {
  stream.expires_after(kWriteDeadline);
  (void)co_await http::async_write(stream, res, as_tuple(use_awaitable));
  stream.expires_never();
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The first subprotocol the request offers.
std::string FirstSubprotocol(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::sec_websocket_protocol);
  if (it == req.end()) return {};
  std::string_view list(it->value().data(), it->value().size());
  return std::string(TrimOws(list.substr(0, list.find(','))));
}

// Exactly one Sec-WebSocket-Key, 16 bytes in base64: 22 characters of the alphabet and "==".
bool ValidKey(const http::request<http::string_body>& req) {
  if (req.count(http::field::sec_websocket_key) != 1) return false;
  auto key = req[http::field::sec_websocket_key];
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return false;
  }
  return true;
}

// The uid is used up when the client's close frame arrives: the read answers the close only after
// this callback, so a client that saw its socket closed finds the uid spent. (Teardown marks it
// again for sockets that end otherwise.)
void UseUpUidOnClose(WsState& s) {
  s.ws.control_callback([uid = s.uid](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) SessionsKey().SocketEnded(uid, NowUnix());
  });
}

}  // namespace

asio::awaitable<void> RunWsChannel(beast::tcp_stream stream, http::request<http::string_body> req,
                                   service::PeerT peer, const DispatcherT& dispatcher) {
  const std::string& remote = peer.remote;
  state_info::WebApiConnections.fetch_add(1);
  struct Count {
    ~Count() { state_info::WebApiConnections.fetch_sub(1); }
  } count;
  SessionsKey().Sweep(NowUnix());
  const std::string uid = FirstSubprotocol(req);
  std::optional<users::UserT> account;
  if (!uid.empty()) account = SessionsKey().SocketAccount(uid);
  if (account && !users::Users.CredentialsHold(*account)) account.reset();
  if (!account) {
    http::response<http::string_body> res{http::status::unauthorized, 11};
    SetupResponse(res);
    res.keep_alive(false);
    res.prepare_payload();
    co_await RefuseUpgrade(stream, res);
    co_return;
  }

  if (!ValidKey(req)) {
    LOG_ERROR(remote + " error upgrade:", "bad Sec-WebSocket-Key");
    const auto res = StatusReply(http::status::bad_request);
    co_await RefuseUpgrade(stream, res);
    co_return;
  }

  // A place among the open sockets, held until this socket has ended: one account cannot take
  // the web port's connections, and all of them together leave room for requests and logins.
  service::ConnQuotaT::Refusal why{};
  // Counted by the account's id: a rename keeps its sockets counted against it.
  service::ConnQuotaT::Slot place = Places().TryTake(std::to_string(account->ID), &why);
  if (!place) {
    LogRefused(logger::ClientT{peer.address, account->ID}, logger::Printable(account->Login), why);
    const auto res = StatusReply(http::status::too_many_requests);
    co_await RefuseUpgrade(stream, res);
    co_return;
  }

  auto s = std::make_shared<WsState>(std::move(stream), remote, uid, dispatcher);
  s->ws.read_message_max(kMaxFrameBytes);
  // A message leaves as one frame, in one write as far as the socket takes it.
  s->ws.auto_fragment(false);
  s->ws.set_option(websocket::stream_base::decorator(
      [uid](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, uid); }));
  // The upgrade's answer (and a closing handshake) is written within the write deadline; reads
  // wait as long as the client stays.
  s->ws.set_option(
      websocket::stream_base::timeout{kWriteDeadline, websocket::stream_base::none(), false});
  auto [aec] = co_await s->ws.async_accept(req, as_tuple(use_awaitable));
  if (aec) {
    LOG_ERROR(remote + " error upgrade:", aec.message());
    co_return;
  }

  uint64_t id = 0;
  {
    std::lock_guard lk(Open().mx);
    id = ++Open().next;
    Open().list[id] = s;
  }
  const int64_t key = event::Event().Attach(std::make_shared<Forwarder>(s));
  s->session = std::make_unique<SessionT>(account->Login, key, s->stop.get_token(), account->ID);
  s->ready.store(true, std::memory_order_release);
  UseUpUidOnClose(*s);
  // Closed once its account is removed, disabled or renamed: from that moment it sends nothing
  // more, neither replies nor events; its teardown follows.
  const uint64_t watch =
      users::AccountWatch().Watch(account->ID, account->Login, [w = std::weak_ptr<WsState>(s)] {
        auto st = w.lock();
        if (!st) return;
        st->closed.store(true);
        asio::post(st->ws.get_executor(), [st] { st->CloseSocket(); });
      });
  // The account may have changed while the socket opened, before the watch could see it.
  if (!users::Users.Acting(account->ID, account->Login)) {
    s->closed.store(true);
    s->CloseSocket();
  }
  asio::co_spawn(s->ws.get_executor(), Writer(s), [](std::exception_ptr e) {
    if (e) LOG_ERROR("websocket writer ended by an exception");
  });

  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await s->ws.async_read(buf, as_tuple(use_awaitable));
    (void)n;
    if (ec) {
      if (ec == websocket::error::closed &&
          s->ws.reason().code == websocket::close_code::going_away) {
        LOG_INFO(remote + " disconnect: ", ec.message());
      } else if (ec == websocket::error::closed || ec == asio::error::operation_aborted) {
        // A normal end: the close handshake, or the server's own close (a stop, an account gone).
        LOG_INFO(remote + " read:", ec.message());
      } else {
        LOG_ERROR(remote + " read:", ec.message());
      }
      break;
    }
    while (s->running >= kMaxWorkers) {
      s->workerSignal.expires_at(asio::steady_timer::time_point::max());
      (void)co_await s->workerSignal.async_wait(as_tuple(use_awaitable));
    }
    ++s->running;
    FrameT frame{s->ws.got_text(), beast::buffers_to_string(buf.data()), false};
    asio::post(service::Rt().Pool(),
               [s, frame = std::move(frame)]() mutable { s->Work(std::move(frame)); });
  }

  // Teardown.
  users::AccountWatch().Unwatch(watch);
  SessionsKey().SocketEnded(uid, NowUnix());
  s->writerStop = true;
  s->outSignal.cancel();
  s->closed.store(true);
  s->stop.request_stop();
  while (s->running > 0) {
    s->workerSignal.expires_at(asio::steady_timer::time_point::max());
    (void)co_await s->workerSignal.async_wait(as_tuple(use_awaitable));
  }
  SessionT* session = s->session.get();
  auto release = [session] {
    session->DisconnectAll();
    return 0;
  };
  (void)co_await RunBlocking(std::move(release));
  event::Event().Detach(key);
  s->out.clear();
  s->CloseSocket();
  {
    std::lock_guard lk(Open().mx);
    Open().list.erase(id);
  }
}

void CloseAllWs() {
  std::vector<std::shared_ptr<WsState>> open;
  {
    std::lock_guard lk(Open().mx);
    for (auto& [id, w] : Open().list) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) asio::post(s->ws.get_executor(), [s] { s->CloseSocket(); });
}

}  // namespace korvald::web_client_api
