// Queued row writes of one connection: the packets of code 29, kept in a queue of at most 200
// between the connection's handler (which puts them in) and the connection's queue writer
// (which applies them to the engine in the order queued and keeps every failure in the
// connection's insert-error ring).
//
// CachePackT: one queued raw row packet (row_packet.h) with the peer's address. Packets come
// from a process-wide pool and go back to it once applied; a pooled buffer keeps its capacity,
// except that buffers above kMaxPooledCapacity are freed rather than kept.
//
// WriteQueueT: Push waits while the queue is full: it holds `capacity` packets, or a packet would
// take the bytes it holds above `max_bytes`, or the bytes queued by all connections together
// above the process-wide bound (a quarter of the physical memory). A packet that finds its queue
// (or every queue) empty is always taken, however large. The wait is back-pressure: the handler
// reads no further command meanwhile. Pop waits while the queue is empty and open. Close stops
// further packets; what is queued is still handed out, then Pop gives none. WaitWriterEnd
// returns once the writer has ended (RunQueueWriter marks it). A packet's bytes are the capacity
// of its buffer.
//
// ApplyPacket applies one packet under the connection's lock (BufferT::mtx), holding the base
// id's `use` counter raised meanwhile. Ring entries: an engine failure on a record (its code, or
// 0, and its text); a record skipped because its base is not open (10009); a packet whose base id
// is gone (10008); a broken packet (0, "broken packet from <address>"; the records before it stay
// stored).
//
// Thread-safety: WriteQueueT is used from its connection's strand only (the handler and the
// writer coroutines share it); the pool is safe from any thread. ApplyPacket runs on the blocking
// pool (blocking.h) and touches the engine and the ring only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cust_error/error.h"
#include "tcp_clien_api/conn_state.h"
#include "tcp_clien_api/error_stack.h"

namespace korvald::tcp_clien_api {

struct CachePackT {
  std::string RemoteIp;       // the peer's address, host and port
  int32_t Len = 0;            // the payload length
  std::vector<uint8_t> Pack;  // the payload; its size is Len once read
};

using PackPtr = std::unique_ptr<CachePackT>;

// The pool of packets. A packet taken is empty (Len 0, no bytes) but may keep its capacity.
inline constexpr size_t kMaxPooledCapacity = size_t{64} << 10;
inline constexpr size_t kMaxPooledPacks = 256;
PackPtr TakePack();
void ReturnPack(PackPtr pack);
size_t TEST_PooledPacks();

class WriteQueueT {
 public:
  static constexpr size_t kCapacity = 200;
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  // How often a Push held back only by the process-wide bound looks again (other connections'
  // writers make the room).
  static constexpr std::chrono::milliseconds kGlobalPoll{10};

  explicit WriteQueueT(boost::asio::any_io_executor ex, size_t capacity = kCapacity,
                       size_t max_bytes = kMaxBytes);
  ~WriteQueueT();
  WriteQueueT(const WriteQueueT&) = delete;
  WriteQueueT& operator=(const WriteQueueT&) = delete;

  // Queues the packet, waiting while the queue is full; false (and the packet back in the
  // pool) when the queue is closed.
  boost::asio::awaitable<bool> Push(PackPtr pack);
  // The oldest packet, waiting while the queue is empty and open; none once closed and empty.
  boost::asio::awaitable<PackPtr> Pop();
  void Close();
  bool IsOpen() const { return open_; }
  size_t Size() const { return packs_.size(); }
  size_t Bytes() const { return bytes_; }

  // The bytes queued by every connection of the process, and their bound.
  static size_t QueuedBytes();
  static size_t MaxQueuedBytes();
  // Test-only: the process-wide bound (0 restores the default).
  static void TEST_SetMaxQueuedBytes(size_t bytes);

  // Marks the writer as ended (RunQueueWriter does this last).
  void WriterEnded();
  // Returns once WriterEnded has been called.
  boost::asio::awaitable<void> WaitWriterEnd();

 private:
  // Waits until `timer` is cancelled, or for at most `most` when it is not zero.
  static boost::asio::awaitable<void> Sleep(boost::asio::steady_timer& timer,
                                            std::chrono::milliseconds most = {});
  // Why a packet of `bytes` must wait: 0 it need not, 1 this queue is full, 2 the process is.
  int MustWait(size_t bytes) const;

  const size_t capacity_;
  const size_t max_bytes_;
  size_t bytes_ = 0;
  bool open_ = true;
  bool writer_ended_ = false;
  std::deque<PackPtr> packs_;
  boost::asio::steady_timer not_full_;    // the handler waits here
  boost::asio::steady_timer not_empty_;   // the writer waits here
  boost::asio::steady_timer writer_end_;  // the end of the connection waits here
};

// Applies one queued packet. Takes buffer.mtx for the whole packet.
cust_error::Status ApplyPacket(BufferT& buffer, const CachePackT& pack, StackT& ring);

// The queue writer of a connection: applies buffer->queue's packets one pool hop each, in order,
// until the queue is closed and empty, then marks itself ended. Spawn it on the connection's
// strand. A packet that cannot be applied is logged as a line of its client (`address` and
// `account`), gated (logger/client_mistake.h).
boost::asio::awaitable<void> RunQueueWriter(std::shared_ptr<BufferT> buffer,
                                            std::shared_ptr<StackT> ring, std::string address,
                                            uint64_t account);

}  // namespace korvald::tcp_clien_api
