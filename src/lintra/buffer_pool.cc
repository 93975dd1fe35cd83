#include "lintra/buffer_pool.h"

#include <utility>

namespace korvald::lintra {

std::vector<uint8_t> BufferPool::Get(size_t min_len) {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].size() >= min_len) {
        std::vector<uint8_t> buf = std::move(idle_[i]);
        idle_[i] = std::move(idle_.back());
        idle_.pop_back();
        return buf;
      }
    }
  }
  return std::vector<uint8_t>(min_len);
}

void BufferPool::Put(std::vector<uint8_t> buf) {
  if (buf.empty() || buf.capacity() > kMaxPooledBytes) return;  // freed with `buf`
  std::lock_guard<std::mutex> lock(mtx_);
  if (idle_.size() >= kMaxPooledBuffers) return;
  idle_.push_back(std::move(buf));
}

size_t BufferPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return idle_.size();
}

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool();  // never destroyed: writers may outlive statics
  return *pool;
}

}  // namespace korvald::lintra
