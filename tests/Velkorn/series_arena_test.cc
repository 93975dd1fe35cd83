#include "Velkorn/series_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvald::velkorn {
namespace {

bool Aligned(const void* p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

// A piece given back is handed out again for its size and alignment, and never for another
// alignment of the same size: a 64-aligned request (a last block, an index) once got the piece of
// a 16-aligned one that lay off a 64-byte boundary.
TEST(SeriesArenaTest, FreedPiecesComeBackForTheirSizeAndAlignmentOnly) {
  SeriesArenaT arena;
  void* pad = arena.Allocate(16, 16);  // so that the next piece lies off a 64-byte boundary
  void* p16 = arena.Allocate(64, 16);
  ASSERT_FALSE(Aligned(p16, 64));
  arena.Free(p16, 64, 16);
  void* p64 = arena.Allocate(64, 64);
  EXPECT_TRUE(Aligned(p64, 64));
  EXPECT_NE(p64, p16);
  EXPECT_EQ(arena.Allocate(64, 16), p16);  // reused for its own kind
  arena.Free(p64, 64, 64);
  EXPECT_EQ(arena.Allocate(64, 64), p64);
  (void)pad;
}

// Threads at once, more than there are lanes, allocating and freeing pieces of mixed sizes and
// alignments against a plain model of the live pieces: every piece is aligned as asked, lies in
// no other live piece, and keeps the bytes its owner wrote until it is freed.
TEST(SeriesArenaTest, ThreadsAtOnceGetDisjointAlignedPieces) {
  SeriesArenaT arena;
  constexpr int kThreads = 20;
  std::mutex mu;
  std::map<uintptr_t, uintptr_t> live;  // start -> end, across all threads
  std::vector<std::string> faults;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      struct Piece {
        char* p;
        size_t n, a;
      };
      std::vector<Piece> mine;
      for (int i = 0; i < 3000; ++i) {
        if (!mine.empty() && rng() % 3 == 0) {
          const size_t k = rng() % mine.size();
          const Piece pc = mine[k];
          for (size_t b = 0; b < pc.n; ++b) {
            if (pc.p[b] != static_cast<char>(t)) {
              std::lock_guard lk(mu);
              faults.push_back("piece changed under its owner");
              break;
            }
          }
          {
            std::lock_guard lk(mu);
            live.erase(reinterpret_cast<uintptr_t>(pc.p));
          }
          arena.Free(pc.p, pc.n, pc.a);
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
          continue;
        }
        const size_t n = 8 + rng() % 600;
        const size_t a = (rng() % 2) ? 64 : 16;
        char* p = static_cast<char*>(arena.Allocate(n, a));
        const auto s = reinterpret_cast<uintptr_t>(p);
        {
          std::lock_guard lk(mu);
          if (!Aligned(p, a)) faults.push_back("misaligned piece");
          auto next = live.lower_bound(s);
          if ((next != live.end() && next->first < s + n) ||
              (next != live.begin() && std::prev(next)->second > s)) {
            faults.push_back("piece overlaps a live one");
          }
          live[s] = s + n;
        }
        std::memset(p, t, n);
        mine.push_back({p, n, a});
      }
      for (const Piece& pc : mine) {
        {
          std::lock_guard lk(mu);
          live.erase(reinterpret_cast<uintptr_t>(pc.p));
        }
        arena.Free(pc.p, pc.n, pc.a);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(faults.empty()) << faults.size() << " faults; first: " << faults.front();
}

// An object cut where another one died is a new object to ThreadSanitizer: its mutexes do not
// carry the lock order of the old one's (which once gave lock-order inversions that were not
// real, in every run that removed series). Meaningful under ThreadSanitizer, which fails the run
// on an inversion; elsewhere it checks only that the piece comes back.
TEST(SeriesArenaTest, AnObjectCutWhereAnotherDiedStartsWithoutALockOrder) {
  struct Pair {
    std::mutex a, b;
  };
  SeriesArenaT arena;
  void* p = arena.Allocate(sizeof(Pair), alignof(Pair));
  auto* first = new (p) Pair;
  {
    std::lock_guard la(first->a);
    std::lock_guard lb(first->b);
  }
  first->~Pair();
  arena.Free(p, sizeof(Pair), alignof(Pair));
  void* q = arena.Allocate(sizeof(Pair), alignof(Pair));
  ASSERT_EQ(q, p);
  auto* second = new (q) Pair;
  {
    std::lock_guard lb(second->b);  // the other order, for a new pair
    std::lock_guard la(second->a);
  }
  second->~Pair();
  arena.Free(q, sizeof(Pair), alignof(Pair));
}

#if defined(__SANITIZE_ADDRESS__)
#define KORVALD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVALD_TEST_ASAN 1
#endif
#endif

// Under AddressSanitizer a piece is addressable only while it is handed out, and only for the
// bytes asked for: a read after the give-back, or past the end, is reported.
TEST(SeriesArenaDeathTest, AddressSanitizerSeesUseAfterGiveBackAndOverflow) {
#ifndef KORVALD_TEST_ASAN
  GTEST_SKIP() << "an AddressSanitizer tree only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SeriesArenaT arena;
  auto* p = static_cast<volatile char*>(arena.Allocate(40, 16));
  p[0] = 1;
  p[39] = 2;
  EXPECT_DEATH((void)p[40], "use-after-poison");
  arena.Free(const_cast<char*>(p), 40, 16);
  EXPECT_DEATH((void)p[0], "use-after-poison");
  // Handed out again: addressable again.
  auto* q = static_cast<volatile char*>(arena.Allocate(40, 16));
  ASSERT_EQ(q, p);
  q[0] = 3;
  arena.Free(const_cast<char*>(q), 40, 16);
#endif
}

}  // namespace
}  // namespace korvald::velkorn
