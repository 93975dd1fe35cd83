// BufferPool: the process-wide pool of byte buffers that field-stream writers (LintraT) take their
// packet buffers from and give back once the packet has been sent or stored.
//
// A buffer keeps its length when pooled (buffers handed out are at least as long as asked for,
// with stale bytes beyond what the new owner writes). Buffers longer than kMaxPooledBytes are
// freed rather than pooled, so that one huge reply does not pin its memory for the life of the
// process, and at most kMaxPooledBuffers idle buffers are kept.
//
// The idle buffers are spread over kShards shards, each with its own lock; a thread takes from and
// gives to the shard it was given first (threads are given shards in turn), and looks at the
// others, only where their lock is free at once, when its own has no fitting buffer or no room:
// threads building packets at once do not wait for each other. The process-wide pool (Pool())
// keeps besides up to kPerThread idle buffers for each thread, taken and given back without a
// lock: a thread that answers request after request reuses the same few buffers.
//
// Thread-safety: every member is safe for any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvald::lintra {

class BufferPool {
 public:
  // Larger buffers are dropped on Put: the usual packet is far below this, and a pooled buffer's
  // memory is held until the pool is destroyed.
  static constexpr size_t kMaxPooledBytes = size_t{1} << 20;
  // Enough idle buffers for every task that builds a packet at the same moment.
  static constexpr size_t kMaxPooledBuffers = 64;
  // The idle buffers a thread keeps for itself, in the process-wide pool only (the largest of
  // those it gave back), and the largest it keeps (larger ones go to the shards).
  static constexpr size_t kPerThread = 4;
  static constexpr size_t kMaxThreadBytes = size_t{64} << 10;

  BufferPool() = default;
  explicit BufferPool(bool threadCaches) : threadCaches_(threadCaches) {}

  // A pooled buffer of at least `min_len` bytes, or a new zeroed one of exactly `min_len` bytes.
  std::vector<uint8_t> Get(size_t min_len);
  // Takes the buffer back (or frees it, see above).
  void Put(std::vector<uint8_t> buf);

  // The idle buffers of the shards (a thread's own are not counted).
  size_t IdleCount() const;
  // The idle buffers the calling thread keeps for itself (0 for a pool without thread caches).
  size_t TEST_ThreadIdleCount() const;

 private:
  static constexpr size_t kShards = 8;
  static constexpr size_t kPerShard = kMaxPooledBuffers / kShards;
  struct alignas(64) Shard {
    mutable std::mutex mtx;
    std::vector<std::vector<uint8_t>> idle;  // guarded by mtx
  };
  // Calls `fn` on the shards under their locks, this thread's first (its lock waited for), then
  // the others whose lock is free at once, until `fn` returns true; whether one did.
  template <typename Fn>
  bool InShards(Fn fn);
  Shard shards_[kShards];
  const bool threadCaches_ = false;
};

// The pool every writer uses.
BufferPool& Pool();

}  // namespace korvald::lintra
