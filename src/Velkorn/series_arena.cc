#include "Velkorn/series_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "Velkorn/Util/thread_slot.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVALD_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVALD_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KORVALD_ARENA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVALD_ARENA_TSAN 1
#endif
#endif
#ifdef KORVALD_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef KORVALD_ARENA_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace korvald::velkorn {

namespace {

// Pieces above this come from the general heap.
constexpr size_t kLargest = SeriesArenaT::kChunk / 4;

// What the sanitizers are told of the arena's memory (nothing outside sanitizer trees).
void Poison(void* p, size_t n) {
#ifdef KORVALD_ARENA_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
  (void)p;
  (void)n;
}
void Unpoison(void* p, size_t n) {
#ifdef KORVALD_ARENA_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
  (void)p;
  (void)n;
}
// Every mutex the sanitizer may know inside a piece given back: a mutex lies at a multiple of
// its alignment (8) inside its object.
void MutexesDied(void* p, size_t n) {
#ifdef KORVALD_ARENA_TSAN
  auto* c = static_cast<char*>(p);
  for (size_t at = 0; at + sizeof(void*) <= n; at += alignof(void*)) {
    __tsan_mutex_destroy(c + at, 0);
  }
#endif
  (void)p;
  (void)n;
}

}  // namespace

SeriesArenaT::~SeriesArenaT() {
  for (void* c : chunks_) {
    Unpoison(c, kChunk);
    ::munmap(c, kChunk);
  }
}

size_t SeriesArenaT::Rounded(size_t bytes, size_t align) {
  const size_t a = std::max<size_t>(align, 16);
  return (std::max<size_t>(bytes, 1) + a - 1) / a * a;
}

SeriesArenaT::Lane& SeriesArenaT::Mine() { return lanes_[util::ThreadSlot(kLanes)]; }

char* SeriesArenaT::NewChunk() {
  // Twice the size, then trimmed to one aligned chunk, so that the system can back it with huge
  // pages.
  void* raw =
      ::mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kChunk - 1) / kChunk * kChunk;
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = aligned + kChunk;
  if (start + 2 * kChunk > tail) ::munmap(reinterpret_cast<void*>(tail), start + 2 * kChunk - tail);
  auto* chunk = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  (void)::madvise(chunk, kChunk, MADV_HUGEPAGE);
#endif
  // Touched now, so that the pages come from the system while the series are made (most chunks
  // are taken then) and not under the first rows: a first touch is a page fault, and on a
  // virtual machine often a fault of the host as well.
  for (size_t at = 0; at < kChunk; at += 4096) chunk[at] = 0;
  Poison(chunk, kChunk);
  std::lock_guard lk(chunksMu_);
  chunks_.push_back(chunk);
  return chunk;
}

void* SeriesArenaT::Allocate(size_t bytes, size_t align) {
  const size_t n = Rounded(bytes, align);
  const size_t a = std::max<size_t>(align, 16);
  if (n > kLargest) return ::operator new (bytes, std::align_val_t{a});
  Lane& lane = Mine();
  std::lock_guard lk(lane.mu);
  for (FreeList& f : lane.free) {
    if (f.size != n || f.align != a || f.pieces.empty()) continue;
    void* p = f.pieces.back();
    f.pieces.pop_back();
    Unpoison(p, bytes);
    return p;
  }
  char* at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(lane.next) + (a - 1)) &
                                     ~(uintptr_t{a} - 1));
  if (!lane.next || at + n > lane.end) {
    char* chunk = NewChunk();
    if (!chunk) throw std::bad_alloc();
    at = chunk;
    lane.end = chunk + kChunk;
  }
  lane.next = at + n;
  Unpoison(at, bytes);
  return at;
}

void SeriesArenaT::Free(void* p, size_t bytes, size_t align) {
  if (!p) return;
  const size_t n = Rounded(bytes, align);
  if (n > kLargest) {
    ::operator delete (p, std::align_val_t{std::max<size_t>(align, 16)});
    return;
  }
  const size_t a = std::max<size_t>(align, 16);
  MutexesDied(p, n);
  Poison(p, n);
  Lane& lane = Mine();
  std::lock_guard lk(lane.mu);
  for (FreeList& f : lane.free) {
    if (f.size == n && f.align == a) {
      f.pieces.push_back(p);
      return;
    }
  }
  lane.free.push_back(FreeList{n, a, {p}});
}

size_t SeriesArenaT::ChunkBytes() const {
  std::lock_guard lk(chunksMu_);
  return chunks_.size() * kChunk;
}

}  // namespace korvald::velkorn
