/*
 * Periodically writes back the live last blocks of simple series whose oldest unwritten change is
 * older than a set age. CheckOlderForSave wakes once per period and passes the current Unix second
 * to SaveOlderBlocks, which makes one pass and writes each qualifying block through UpdateBlock.
 */
#include "Velkorn/auto_save.h"

#include <condition_variable>
#include <mutex>

#include "Velkorn/logger/logger.h"

namespace korvald::velkorn {

int SaveOlderBlocks(BlocksT& blocks, int64_t ageSeconds, int64_t now) {
  int written = 0;
  for (const auto& b : blocks.LastBlocks().GetAll()) {
    std::unique_lock lk(b->mx, std::try_to_lock);
    if (!lk.owns_lock()) continue;  // an append holds it: next round
    if (b->Class != SimpleClass || !b->NeedUpdate || b->Delete != 0) continue;
    // The oldest change decides, so that a block appended to without pause is written too.
    if (now - b->DirtySince <= ageSeconds) continue;
    if (b->BlockOffset == kNoBlock) continue;  // not placed yet: the next append places it
    // Skips a block that is no longer the one registered for its id, so a renewed block is not
    // written over.
    if (blocks.LastBlocks().Load(b->Id) != b) continue;
    if (auto st = blocks.UpdateBlock(*b); !st) {
      LOG_ERROR("auto save of block " + std::to_string(b->BlockOffset) + ": " +
                st.error().Message());
      continue;
    }
    // Cleared only after a successful write, so a failed block is tried again next round.
    b->NeedUpdate = false;
    ++written;
  }
  return written;
}

void CheckOlderForSave(std::stop_token stop, BlocksT& blocks, std::chrono::nanoseconds d,
                       std::chrono::nanoseconds i) {
  using namespace std::chrono_literals;
  if (i < 1s) i = 30s;
  if (d < 1s) d = 29s;
  const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  while (!stop.stop_requested()) {
    // The predicate is always false, so the wait ends by the period passing or by a stop request;
    // the next check tells these apart.
    if (cv.wait_for(lk, stop, i, [] { return false; })) break;
    if (stop.stop_requested()) break;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    SaveOlderBlocks(blocks, age, now);
  }
}

}  // namespace korvald::velkorn
