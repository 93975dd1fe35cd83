// ListenerT: a listening socket of the server and its accept loop, the one lifecycle of the TCP
// and the web port: open, accept until stopped, stop, wait until every connection has ended.
//
// Open binds and listens at once, on the calling thread: the host is an IPv4 or IPv6 literal, or
// empty for every interface; a port outside 0..65535, a host that does not parse or a port that
// cannot be opened is the error "listen tcp <host:port>: <reason>" (the host in brackets when it
// is IPv6).
//
// Start runs the accept loop on the network runtime. Each accepted socket lives on a strand of
// its own, on the runtime's next io_context; its peer is named from the accept (service/peer.h),
// since a peer that resets at once leaves the socket none. The loop hands every accepted socket
// to `on_accept`, on the loop's own coroutine, except one that would take a descriptor kept in
// reserve, which it closes at once; when descriptors run out it pauses (accept_backoff.h). Any
// other failure of an accept is logged as "accept error" and the loop accepts again.
//
// A connection is counted from its accept to its end by the ticket Track gives it, which also
// names how to close it. Stop closes the listening socket and calls every tracked connection's
// close (after that, Track gives no ticket: the caller closes the connection itself); Wait
// returns once the accept loop has left and every ticket is gone.
//
// Thread-safety: Track, Stop, Stopping and Wait may be called from any thread; a close given to
// Track is called by Stop, without the listener's lock held, and must only start the end of its
// connection (a post to its strand). Open and Start are called once, by the port's start.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cust_error/error.h"
#include "service/peer.h"
#include "service/wait_group.h"

namespace korvald::service {

class ListenerT : public std::enable_shared_from_this<ListenerT> {
 public:
  using OnAccept = std::function<void(boost::asio::ip::tcp::socket socket, PeerT peer)>;

  // Counts one connection of the listener while it lives; move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : listener_(std::move(o.listener_)), id_(o.id_) {}
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { End(); }
    explicit operator bool() const { return listener_ != nullptr; }
    // The connection has ended (nothing when the ticket is empty).
    void End();

   private:
    friend class ListenerT;
    Ticket(std::shared_ptr<ListenerT> listener, uint64_t id)
        : listener_(std::move(listener)), id_(id) {}
    std::shared_ptr<ListenerT> listener_;
    uint64_t id_ = 0;
  };

  // `name` ("tcp", "http") names the listener in its log lines.
  static cust_error::Result<std::shared_ptr<ListenerT>> Open(std::string name,
                                                             const std::string& host, int64_t port);

  void Start(OnAccept on_accept);
  // A ticket for a connection just accepted, which Stop closes with `close`; none once stopping.
  std::optional<Ticket> Track(std::function<void()> close);
  bool Stopping() const;
  void Stop();
  void Wait();

 private:
  ListenerT(std::string name, std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor)
      : name_(std::move(name)), acceptor_(std::move(acceptor)) {}
  void Untrack(uint64_t id);

  // Immutable after construction.
  const std::string name_;
  const std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // used on its executor

  // Synchronised internally.
  WaitGroup wg_;  // the accept loop and every ticket

  // Guarded by mtx_.
  mutable std::mutex mtx_;
  bool stopping_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> closes_;
};

}  // namespace korvald::service
