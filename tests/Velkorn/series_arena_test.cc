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

}  // namespace
}  // namespace korvald::velkorn
