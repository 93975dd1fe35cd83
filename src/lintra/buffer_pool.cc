/*
 * Recycles byte vectors through a thread_local cache per thread and a fixed set of mutex-guarded
 * shards shared by all threads. Get looks in its thread's cache, then the shards, and allocates
 * only when neither holds a long enough buffer. Put fills the thread cache first and passes the
 * rest to the shards. Pool() is the process-wide instance, with thread caches on.
 */
#include "lintra/buffer_pool.h"

#include <utility>

#include "Velkorn/Util/thread_slot.h"

namespace korvald::lintra {

namespace {

// This thread's own idle buffers (of the process-wide pool).
std::vector<std::vector<uint8_t>>& ThreadCache() {
  thread_local std::vector<std::vector<uint8_t>> idle;
  return idle;
}

}  // namespace

template <typename Fn>
bool BufferPool::InShards(Fn fn) {
  // The search starts at this thread's shard and waits for its lock, but only tries the others'
  // locks, so a busy shard is passed over rather than waited on.
  const size_t own = util::ThreadSlot(kShards);
  for (size_t n = 0; n < kShards; ++n) {
    Shard& sh = shards_[(own + n) % kShards];
    std::unique_lock<std::mutex> lock(sh.mtx, std::defer_lock);
    if (n == 0) {
      lock.lock();
    } else if (!lock.try_lock()) {
      continue;
    }
    if (fn(sh)) return true;
  }
  return false;
}

std::vector<uint8_t> BufferPool::Get(size_t min_len) {
  if (threadCaches_) {
    auto& own = ThreadCache();
    for (size_t i = own.size(); i-- > 0;) {
      // Any buffer of at least min_len is taken, so a request for 100 bytes may get 4096 holding
      // its last user's bytes.
      if (own[i].size() >= min_len) {
        std::vector<uint8_t> buf = std::move(own[i]);
        own[i] = std::move(own.back());
        own.pop_back();
        return buf;
      }
    }
  }
  std::vector<uint8_t> buf;
  const bool found = InShards([&](Shard& sh) {
    for (size_t i = sh.idle.size(); i-- > 0;) {
      if (sh.idle[i].size() >= min_len) {
        buf = std::move(sh.idle[i]);
        sh.idle[i] = std::move(sh.idle.back());
        sh.idle.pop_back();
        return true;
      }
    }
    return false;
  });
  // A fresh buffer is exactly min_len zero bytes.
  return found ? std::move(buf) : std::vector<uint8_t>(min_len);
}

void BufferPool::Put(std::vector<uint8_t> buf) {
  if (buf.empty() || buf.capacity() > kMaxPooledBytes) return;  // freed with `buf`
  if (threadCaches_ && buf.capacity() <= kMaxThreadBytes) {
    auto& own = ThreadCache();
    if (own.size() < kPerThread) {
      own.push_back(std::move(buf));
      return;
    }
    // A full cache keeps its largest buffers: small ones would serve no larger request and,
    // kept, send every such request to the shards.
    auto smallest = own.begin();
    for (auto it = own.begin(); it != own.end(); ++it) {
      if (it->size() < smallest->size()) smallest = it;
    }
    // The swap leaves the smaller of the two in buf, and that one goes on to the shards.
    if (smallest->size() < buf.size()) std::swap(*smallest, buf);
  }
  // If every shard is full or locked by another thread, buf is freed on return.
  InShards([&](Shard& sh) {
    if (sh.idle.size() >= kPerShard) return false;
    sh.idle.push_back(std::move(buf));
    return true;
  });
}

size_t BufferPool::IdleCount() const {
  // Buffers in thread caches are not counted.
  size_t n = 0;
  for (const Shard& sh : shards_) {
    std::lock_guard<std::mutex> lock(sh.mtx);
    n += sh.idle.size();
  }
  return n;
}

size_t BufferPool::TEST_ThreadIdleCount() const { return threadCaches_ ? ThreadCache().size() : 0; }

BufferPool& Pool() {
  // Never destroyed: writers may outlive statics.
  static BufferPool* pool = new BufferPool(/*threadCaches=*/true);
  return *pool;
}

}  // namespace korvald::lintra
