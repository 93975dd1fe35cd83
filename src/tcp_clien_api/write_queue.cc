/*
 * Keeps a per-connection queue of raw row packets between the request reader and the connection's
 * queue writer, and a byte count and bound shared by every connection's queue. Packets come from a
 * shared pool of reusable buffers (TakePack, ReturnPack). Push waits while this queue is full by
 * count or bytes, or while all queues together pass the global bound; Pop wakes a waiting Push,
 * and Close wakes both sides. After Close, Push refuses and Pop drains what is left before
 * returning null. RunQueueWriter pops each packet, applies it on the blocking pool with
 * ApplyPacket, returns it to the pool, then calls WriterEnded so WaitWriterEnd can return.
 */
#include "tcp_clien_api/write_queue.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "Velkorn/logger/client_mistake.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/command_body.h"
#include "tcp_clien_api/row_packet.h"

namespace korvald::tcp_clien_api {

namespace asio = boost::asio;

namespace {

struct PackPool {
  std::mutex mtx;
  std::vector<PackPtr> free;  // guarded by mtx
};

PackPool& Pool() {
  // Never destroyed, so TakePack and ReturnPack can still reach the pool while static objects are
  // being torn down.
  static PackPool* p = new PackPool();
  return *p;
}

void AddError(StackT& ring, const cust_error::Error& err) { ring.Add(err.Code(), err.Message()); }

// The bytes queued by every connection, and their bound (0: the default).
std::atomic<size_t> g_queued{0};
std::atomic<size_t> g_max_override{0};

size_t DefaultMaxQueued() {
  static const size_t quarter = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    // When sysconf cannot report memory, the bound falls back to 1 GiB (2^30 bytes).
    if (pages <= 0 || page <= 0) return size_t{1} << 30;
    // A quarter of physical memory, divided before multiplying: 4194304 pages of 4096 bytes give
    // 1048576 * 4096 = 4 GiB.
    return static_cast<size_t>(pages) / 4 * static_cast<size_t>(page);
  }();
  return quarter;
}

// Counts the allocated buffer rather than the bytes used. Push and Pop both recompute it, so a
// pack's capacity must not change while it is queued, or bytes_ and g_queued drift.
size_t PackBytes(const CachePackT& p) { return p.Pack.capacity(); }

// Keeps the base id's `use` counter raised while a packet is applied to it.
class UseGuard {
 public:
  explicit UseGuard(std::shared_ptr<std::atomic<int64_t>> use) : use_(std::move(use)) {
    // ApplyPacket holds this guard for the whole store of one packet.
    use_->fetch_add(1);
  }
  ~UseGuard() { use_->fetch_sub(1); }
  UseGuard(const UseGuard&) = delete;
  UseGuard& operator=(const UseGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<int64_t>> use_;
};

}  // namespace

PackPtr TakePack() {
  PackPool& p = Pool();
  {
    std::lock_guard lk(p.mtx);
    if (!p.free.empty()) {
      PackPtr pack = std::move(p.free.back());
      p.free.pop_back();
      return pack;
    }
  }
  return std::make_unique<CachePackT>();
}

void ReturnPack(PackPtr pack) {
  // Packs larger than kMaxPooledCapacity, or any pack arriving once kMaxPooledPacks are held, are
  // not kept.
  if (!pack || pack->Pack.capacity() > kMaxPooledCapacity) return;
  pack->RemoteIp.clear();
  pack->Len = 0;
  pack->Pack.clear();
  PackPool& p = Pool();
  std::lock_guard lk(p.mtx);
  if (p.free.size() < kMaxPooledPacks) p.free.push_back(std::move(pack));
}

size_t TEST_PooledPacks() {
  PackPool& p = Pool();
  std::lock_guard lk(p.mtx);
  return p.free.size();
}

WriteQueueT::WriteQueueT(asio::any_io_executor ex, size_t capacity, size_t max_bytes)
    : capacity_(capacity), max_bytes_(max_bytes), not_full_(ex), not_empty_(ex), writer_end_(ex) {}

// Takes the bytes still queued out of the global count when a queue goes away with packs in it.
WriteQueueT::~WriteQueueT() { g_queued.fetch_sub(bytes_); }

size_t WriteQueueT::QueuedBytes() { return g_queued.load(); }

size_t WriteQueueT::MaxQueuedBytes() {
  const size_t set = g_max_override.load();
  return set != 0 ? set : DefaultMaxQueued();
}

void WriteQueueT::TEST_SetMaxQueuedBytes(size_t bytes) { g_max_override.store(bytes); }

asio::awaitable<void> WriteQueueT::Sleep(asio::steady_timer& timer,
                                         std::chrono::milliseconds most) {
  if (most.count() > 0) {
    timer.expires_after(most);
  } else {
    // A zero limit means no timeout: only a cancel ends the wait.
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // woken by cancel, or the time passed
}

// Returns 1 when this queue is full and 2 when the global bound is passed. An empty queue takes
// any packet, and so does an empty process: with max_bytes_ at 1 MiB and nothing queued, a 3 MiB
// packet gets 0.
int WriteQueueT::MustWait(size_t bytes) const {
  if (packs_.size() >= capacity_) return 1;
  if (!packs_.empty() && bytes_ + bytes > max_bytes_) return 1;
  const size_t all = g_queued.load();
  if (all != 0 && all + bytes > MaxQueuedBytes()) return 2;
  return 0;
}

asio::awaitable<bool> WriteQueueT::Push(PackPtr pack) {
  const size_t bytes = PackBytes(*pack);
  for (int why; open_ && (why = MustWait(bytes)) != 0;) {
    // A Pop cancels only its own queue's not_full_, so a wait on the global bound has to poll
    // every kGlobalPoll. A wait on this queue's own fullness sleeps until Pop or Close cancels the
    // timer.
    co_await Sleep(not_full_, why == 2 ? kGlobalPoll : std::chrono::milliseconds{});
  }
  if (!open_) {
    ReturnPack(std::move(pack));
    co_return false;
  }
  bytes_ += bytes;
  g_queued.fetch_add(bytes);
  packs_.push_back(std::move(pack));
  // Wakes the writer sleeping in Pop.
  not_empty_.cancel();
  co_return true;
}

asio::awaitable<PackPtr> WriteQueueT::Pop() {
  while (open_ && packs_.empty()) co_await Sleep(not_empty_);
  // Reached only after Close, once every remaining pack has been handed out.
  if (packs_.empty()) co_return nullptr;
  PackPtr pack = std::move(packs_.front());
  packs_.pop_front();
  const size_t bytes = PackBytes(*pack);
  bytes_ -= bytes;
  g_queued.fetch_sub(bytes);
  not_full_.cancel();
  co_return pack;
}

void WriteQueueT::Close() {
  open_ = false;
  not_full_.cancel();
  not_empty_.cancel();
}

void WriteQueueT::WriterEnded() {
  writer_ended_ = true;
  writer_end_.cancel();
}

asio::awaitable<void> WriteQueueT::WaitWriterEnd() {
  while (!writer_ended_) co_await Sleep(writer_end_);
}

cust_error::Status ApplyPacket(BufferT& buffer, const CachePackT& pack, StackT& ring) {
  // The buffer's lock is held across the whole store, which is why the writer runs this on the
  // blocking pool.
  std::lock_guard lk(buffer.mtx);
  // Len never exceeds the bytes read; the bound keeps a wrong Len from reading past them.
  const size_t len = std::min(pack.Pack.size(), static_cast<size_t>(std::max(pack.Len, 0)));
  const std::span<const uint8_t> payload(pack.Pack.data(), len);
  auto it = payload.size() < kRowPacketHead ? buffer.Dbs.end()
                                            : buffer.Dbs.find(RowPacketBaseId(payload));
  if (it == buffer.Dbs.end()) {
    // The client closed the base id after queueing the packet: its rows are not stored.
    AddError(ring, cust_error::BaseIdNotFound);
    return cust_error::Fail(cust_error::BaseIdNotFound);
  }
  const dbPair& entry = it->second;
  UseGuard use(entry.use);
  // A closed base gets a null engine, as in the batch command.
  velkorn::Velkorn* engine = entry.Db && !entry.Db->IsClose() ? entry.Db.get() : nullptr;
  // Every record the store refuses is added to the ring, where command 35 reads it.
  PacketBatchT batch(payload, BlobLen::kNonNegative, [&](const cust_error::Status& st) {
    AddError(ring, st.error());
    return true;
  });
  batch.Store(engine);
  if (!batch.Whole()) {
    auto broken = cust_error::Error::Plain("broken packet from " + pack.RemoteIp);
    AddError(ring, broken);
    return cust_error::Fail(broken);
  }
  return {};
}

asio::awaitable<void> RunQueueWriter(std::shared_ptr<BufferT> buffer, std::shared_ptr<StackT> ring,
                                     std::string address, uint64_t account) {
  std::shared_ptr<WriteQueueT> queue = buffer->queue;
  uint64_t applied = 0;
  while (PackPtr pack = co_await queue->Pop()) {
    auto apply = [buffer, ring, address, account, pack = std::move(pack)]() mutable {
      // A packet for a base id the client closed meanwhile, or one it cut short: its mistake
      // (the rows refused are in the ring, and the engine logs what it refuses for its own
      // causes).
      if (auto st = ApplyPacket(*buffer, *pack, *ring); !st) {
        logger::LogClientMistake(
            BrokenBatchLines(), logger::ClientT(address, account),
            "client " + address + ": queued rows not stored: " + st.error().Message());
      }
      ReturnPack(std::move(pack));
      return 0;
    };
    co_await RunBlocking(std::move(apply));
    ++applied;
    // Logs the queue size after the 12th, 23rd, 34th… packet applied.
    if (applied >= 12 && (applied - 12) % 11 == 0) LOG_DEBUG("tcp buffer cache:", queue->Size());
  }
  LOG_DEBUG("tcp buffer cache closed");
  // Reached once Pop has returned null, that is, after Close and a drained queue.
  queue->WriterEnded();
}

}  // namespace korvald::tcp_clien_api
