// What an open base holds in memory goes back to the system when it closes, whichever thread
// opened and closed it: the resident size after 20 open and close cycles of a base of 20 000
// series, spread over a few long-lived threads as on the blocking pool, stays where the first
// cycle left it. Nothing is trimmed here: the engine must hand the memory back itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/free_memory.h"
#include "Velkorn/bases.h"
#include "Velkorn/engine_fixture.h"
#include "project/project.h"

namespace korvald::velkorn {
namespace {

using namespace testing_engine;

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE) : -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVALD_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVALD_SANITIZER_HEAP 1
#endif
#endif

TEST(BaseMemoryTest, ClosedBaseGivesItsMemoryBack) {
#ifdef KORVALD_SANITIZER_HEAP
  // A sanitizer's allocator keeps freed memory (AddressSanitizer in its quarantine) and ignores
  // the limits the server sets on the process allocator: resident memory says nothing about what
  // a close gives back there.
  GTEST_SKIP() << "resident memory is the sanitizer allocator's";
#endif
  constexpr int64_t kSeries = 20000;
  util::LimitHeapRetention();  // as the server sets it at start-up
  korvald::testing::TestDir dir("memory");
  const std::string saved_main = config::MainPath;
  config::MainPath = dir.str() + "/";
  auto store = zelt::PlenvarT::Open((dir / "cfg/main.cfg").string(),
                                    project::CatalogueOptions(std::string(32, 'k')));
  ASSERT_TRUE(store);
  project::Prj.DB = *store;
  BasesT reg;
  ASSERT_TRUE(reg.Init());
  BaseRecordT rec;
  rec.Name = "many";
  rec.Path = (dir / "many").string();
  rec.FsType = "fs";
  rec.DbSize = "1gb";  // 200 rows a block: 4 KiB on disk and some 5 KB in memory a series
  ASSERT_TRUE(reg.Add(rec));
  ASSERT_TRUE(reg.Connect("many", -1));
  {
    auto db = (*reg.Get("many"))->Db();
    for (int64_t id = 1; id <= kSeries; ++id) {
      ASSERT_NO_FATAL_FAILURE(AddSeries(*db, id));
      ASSERT_TRUE(Put(*db, id, 1000, id));
    }
  }
  ASSERT_TRUE(reg.Disconnect("many", -1));

  // Each cycle runs on one of a few threads that live on, as the blocking pool's do, so that
  // each thread's allocator arena sees its share of the opens and closes.
  constexpr int kThreads = 6;
  std::mutex mu;
  std::condition_variable cv;
  int turn = -1;  // the thread whose turn it is; kThreads: every thread ends
  int done = 0;   // cycles run
  bool ok = true;
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return turn == t || turn == kThreads; });
        if (turn == kThreads) return;
        lk.unlock();
        const bool cycled = reg.Connect("many", -1) && reg.Disconnect("many", -1);
        lk.lock();
        ok = ok && cycled;
        ++done;
        turn = -1;
        cv.notify_all();
      }
    });
  }
  auto cycle = [&](int i) {
    std::unique_lock lk(mu);
    const int before = done;
    turn = i % kThreads;
    cv.notify_all();
    cv.wait(lk, [&] { return done > before; });
  };
  cycle(0);
  const int64_t before = ResidentBytes();
  for (int i = 1; i <= 20; ++i) cycle(i);
  const int64_t after = ResidentBytes();
  {
    std::lock_guard lk(mu);
    turn = kThreads;
  }
  cv.notify_all();
  for (auto& t : pool) t.join();
  ASSERT_TRUE(ok);
  EXPECT_LT(after - before, int64_t{8} << 20)
      << "resident before " << (before >> 20) << " MB, after " << (after >> 20) << " MB";
  project::Prj.DB.reset();
  config::MainPath = saved_main;
}

}  // namespace
}  // namespace korvald::velkorn
