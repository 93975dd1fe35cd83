#include "lintra/buffer_pool.h"

#include <atomic>
#include <utility>

namespace korvald::lintra {

namespace {

// The shard this thread was given, in turn among the threads.
size_t MyShard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

bool BufferPool::TakeFrom(size_t k, size_t min_len, std::vector<uint8_t>& out, bool wait) {
  Shard& sh = shards_[k];
  std::unique_lock<std::mutex> lock(sh.mtx, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return false;
  }
  for (size_t i = sh.idle.size(); i-- > 0;) {
    if (sh.idle[i].size() >= min_len) {
      out = std::move(sh.idle[i]);
      sh.idle[i] = std::move(sh.idle.back());
      sh.idle.pop_back();
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> BufferPool::Get(size_t min_len) {
  const size_t own = MyShard(kShards);
  std::vector<uint8_t> buf;
  for (size_t n = 0; n < kShards; ++n) {
    if (TakeFrom((own + n) % kShards, min_len, buf, n == 0)) return buf;
  }
  return std::vector<uint8_t>(min_len);
}

void BufferPool::Put(std::vector<uint8_t> buf) {
  if (buf.empty() || buf.capacity() > kMaxPooledBytes) return;  // freed with `buf`
  const size_t own = MyShard(kShards);
  for (size_t n = 0; n < kShards; ++n) {
    Shard& sh = shards_[(own + n) % kShards];
    std::unique_lock<std::mutex> lock(sh.mtx, std::defer_lock);
    if (n == 0) {
      lock.lock();
    } else if (!lock.try_lock()) {
      continue;
    }
    if (sh.idle.size() < kPerShard) {
      sh.idle.push_back(std::move(buf));
      return;
    }
  }
}

size_t BufferPool::IdleCount() const {
  size_t n = 0;
  for (const Shard& sh : shards_) {
    std::lock_guard<std::mutex> lock(sh.mtx);
    n += sh.idle.size();
  }
  return n;
}

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool();  // never destroyed: writers may outlive statics
  return *pool;
}

}  // namespace korvald::lintra
