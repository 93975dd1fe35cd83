#include "tcp_clien_api/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/logger/client_line.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/state_info/state_info.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/dbs.h"
#include "tcp_clien_api/dispatcher.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/login.h"
#include "tcp_clien_api/sessions.h"
#include "tcp_clien_api/write_queue.h"
#include "users/account_hold.h"
#include "users/account_watch.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api {

namespace {

// The lines of a connection that a stranger can make the server repeat.
const logger::ClientLineT kTcpConnectLines(logger::Level::kInfo);
const logger::ClientLineT kTcpDisconnectLines(logger::Level::kInfo);

// Closes the queue when the connection's frame goes, however it goes, so that its writer ends.
struct QueueCloser {
  std::shared_ptr<WriteQueueT> queue;
  ~QueueCloser() { queue->Close(); }
};

// The command phase; returns when the loop ends.
boost::asio::awaitable<void> CommandPhase(StreamI& stream, BufReaderT& reader, LoginResult& login,
                                          BufferT& buffer, const std::atomic<bool>& stop) {
  if (error_code ec = stream.ClearDeadline()) {
    LOG_ERROR("error invalid session state: " + ReadErrorText(ec));
    co_return;
  }
  CommandContext ctx{reader,
                     stream,
                     buffer,
                     login.ring,
                     users::AccountHoldT(users::Users, login.user),
                     stream.RemoteAddress()};
  // Replies gather while requests that arrived together are served; they leave when the
  // connection next waits for the socket or the pool, and at the end of the phase.
  stream.HoldWrites(true);
  while (!stop.load() && co_await ServeNext(ctx)) {
  }
  stream.HoldWrites(false);
  if (error_code ec = co_await stream.Flush()) LOG_ERROR("tcp reply: " + ReadErrorText(ec));
}

// Parks the session for a resume, unless its account can no longer resume it: then it ends.
boost::asio::awaitable<void> ParkOrDrop(const std::string& key, SessionT session) {
  if (users::Users.CredentialsHold(session.User)) {
    Sessions().Park(key, std::move(session));
    co_return;
  }
  co_await DropSession(key, std::move(session));
}

}  // namespace

boost::asio::awaitable<void> RunConnection(std::shared_ptr<StreamI> stream,
                                           const std::atomic<bool>& stop,
                                           service::ConnQuotaT::Slot stranger) {
  const std::string remote = stream->RemoteAddress();
  state_info::TcpConnections.fetch_add(1);
  const logger::ClientT stranger_at{stream->Peer().address};
  kTcpConnectLines.Log(stranger_at, "connect " + remote);

  BufReaderT reader(*stream);
  LoginParams params;
  params.client_ip = stream->Peer().address;
  params.tries = config::Cfg.TryConnect();
  params.stop = &stop;
  params.phase_end = std::chrono::steady_clock::now() + kLoginPhaseLimit;
  LoginResult login = co_await RunLogin(*stream, reader, params);
  stranger.Release();

  if (login.ok) {
    const auto ex = co_await boost::asio::this_coro::executor;
    // Shared with the queue writer, which may outlive this frame only if the command phase ends
    // by an exception.
    auto buffer = std::make_shared<BufferT>();
    {
      std::lock_guard lk(buffer->mtx);
      buffer->Dbs = std::move(login.dbs);
      buffer->dbName = BufferT::CountNames(buffer->Dbs);
    }
    buffer->queue = std::make_shared<WriteQueueT>(ex);
    QueueCloser closer{buffer->queue};
    boost::asio::co_spawn(ex, RunQueueWriter(buffer, login.ring), [](std::exception_ptr e) {
      if (e) LOG_ERROR("tcp queue writer ended by an exception");
    });
    // Closed once its account is removed, disabled or renamed: its coroutine sees its stream
    // closed and ends, and its session is not parked.
    const uint64_t watch = users::AccountWatch().Watch(login.user.ID, login.user.Login,
                                                       [w = std::weak_ptr<StreamI>(stream)] {
                                                         if (auto s = w.lock()) s->Close();
                                                       });
    co_await CommandPhase(*stream, reader, login, *buffer, stop);
    users::AccountWatch().Unwatch(watch);
    // Every packet accepted by the handler is applied before the session is parked.
    buffer->queue->Close();
    co_await buffer->queue->WaitWriterEnd();
    SessionT parked;
    parked.Ip = params.client_ip;
    parked.User = login.user;
    {
      std::lock_guard lk(buffer->mtx);
      parked.Dbs = std::move(buffer->Dbs);
    }
    parked.DropTime = std::chrono::system_clock::now();
    parked.ErrorStack = login.ring;
    co_await ParkOrDrop(login.key, std::move(parked));
  }

  state_info::TcpConnections.fetch_sub(1);
  // The end of a session is always logged; that of a connection that never logged in, which a
  // stranger can repeat at will, once a minute per address.
  if (login.ok) {
    LOG_INFO("disconnect " + remote);
  } else {
    kTcpDisconnectLines.Log(stranger_at, "disconnect " + remote);
  }
  stream->Close();
}

}  // namespace korvald::tcp_clien_api
