// SeriesArenaT: the memory of one open base's long-lived objects per series (its last block, its
// block index, the last block's rows), and SeriesAllocT, the allocator that takes them from it.
//
// Why: an ingest touches every series in turn, mostly in the order of their ids, and the objects
// of one series are read on every row. Taken from the general heap, they lie wherever the thread
// that made them had room (the series of a base are made on whichever pool thread served the
// command), so that each row costs a miss of the processor's page cache and of its data caches
// for every object. Here they are cut from large chunks in the order they are made, so that
// series made one after another lie side by side; the chunks ask the system for huge pages.
//
// Layout: chunks of 2 MiB, aligned to 2 MiB, taken from the system as needed; a thread cuts its
// pieces from a chunk of its own lane (16 lanes, a thread keeps to one), at a 16-byte boundary (or
// its type's alignment when larger), so that the objects one thread makes lie together and
// threads that make objects at once wait neither for each other nor for a chunk another one is
// touching. A piece given back waits in its lane's free list of its size and alignment and is
// handed out again for that size and alignment first (a piece of a 16-aligned request is never
// handed to a 64-aligned one of the same size). Pieces larger than a quarter of a chunk come from
// the general heap. Chunks go back to the system when the arena goes, which is when the last object
// cut from it has gone: every allocator holds the arena.
//
// Sanitizer trees: the sanitizers see the arena's pieces as they see the heap's. Under
// AddressSanitizer a chunk is poisoned when it is taken, a piece unpoisoned for its bytes when it
// is handed out and poisoned whole when it is given back, so that a use after the give-back or
// past the piece's end is reported. Under ThreadSanitizer a piece given back has its mutexes
// destroyed for the sanitizer, so that the next object cut at that address is not taken for the
// old one (whose lock order it would inherit).
//
// Thread-safety: Allocate and Free take the lock of the calling thread's lane (and, for a new
// chunk, the chunk list's lock); an arena is shared by std::shared_ptr.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvald::velkorn {

class SeriesArenaT {
 public:
  static constexpr size_t kChunk = size_t{2} << 20;

  SeriesArenaT() = default;
  ~SeriesArenaT();
  SeriesArenaT(const SeriesArenaT&) = delete;
  SeriesArenaT& operator=(const SeriesArenaT&) = delete;

  void* Allocate(size_t bytes, size_t align);
  // REQUIRES: p came from Allocate(bytes, align) of this arena.
  void Free(void* p, size_t bytes, size_t align);

  // Bytes taken from the system in chunks, for tests and the memory figures.
  size_t ChunkBytes() const;

 private:
  static constexpr size_t kLanes = 16;
  // The pieces given back of one size (rounded) and one alignment (at least 16).
  struct FreeList {
    size_t size = 0;
    size_t align = 0;
    std::vector<void*> pieces;
  };
  struct alignas(64) Lane {
    std::mutex mu;
    char* next = nullptr;        // guarded by mu
    char* end = nullptr;         // guarded by mu
    std::vector<FreeList> free;  // guarded by mu
  };

  static size_t Rounded(size_t bytes, size_t align);
  Lane& Mine();
  // A fresh chunk, touched, and kept in the chunk list; null when the system has none.
  char* NewChunk();

  std::array<Lane, kLanes> lanes_;
  mutable std::mutex chunksMu_;
  std::vector<void*> chunks_;  // guarded by chunksMu_
};

// Allocates from an arena, or from the general heap when it has none (a default-made allocator:
// copies made for readers never take arena memory).
template <typename T>
struct SeriesAllocT {
  using value_type = T;
  // A container moved or swapped takes the memory's allocator with it; a copy of a container
  // takes the general heap.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  SeriesAllocT() = default;
  explicit SeriesAllocT(std::shared_ptr<SeriesArenaT> a) : arena(std::move(a)) {}
  template <typename U>
  SeriesAllocT(const SeriesAllocT<U>& o) : arena(o.arena) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (!arena)
      return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}));
    return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!arena) {
      ::operator delete (p, std::align_val_t{alignof(T)});
      return;
    }
    arena->Free(p, n * sizeof(T), alignof(T));
  }
  SeriesAllocT select_on_container_copy_construction() const { return SeriesAllocT(); }

  template <typename U>
  bool operator==(const SeriesAllocT<U>& o) const {
    return arena == o.arena;
  }

  std::shared_ptr<SeriesArenaT> arena;
};

}  // namespace korvald::velkorn
