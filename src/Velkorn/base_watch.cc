/*
 * One background thread, started once by StartBaseWatch and taken out under g_mx by StopBaseWatch,
 * runs WatchT::Round at its start and after each period until a stop is requested. Each round
 * copies the path and name of every readable base under that base's lock. When auto repair is on,
 * it also queues the bases due for a repair retry, and it groups the non-memory bases by the
 * device of their folder. Repairs are started and file systems measured only after every record
 * lock is released. Look keeps one low-space flag per device across rounds, so each crossing logs
 * once.
 */
#include "Velkorn/base_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/Disk/disk_usage.h"
#include "Velkorn/Util/len_readable.h"
#include "Velkorn/base.h"
#include "Velkorn/bases.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/repair.h"
#include "Velkorn/velkorn_open.h"

namespace korvald::velkorn {

namespace {

constexpr uint64_t kThresholdCap = uint64_t{1} << 30;

// The file systems under the threshold, by device; used by the watch's thread only.
class WatchT {
 public:
  void Round() {
    struct DiskT {
      std::string folder;  // the first base's, which names the file system in the lines
      std::string bases;   // "\"a\", \"b\""
    };
    std::map<dev_t, DiskT> disks;
    std::vector<std::shared_ptr<BaseT>> due;
    const auto now = std::chrono::steady_clock::now();
    const bool autoRepair = config::Cfg.BaseAutoRepair();
    for (const auto& b : Bases.GetList()) {
      std::string path, name;
      bool memory = false;
      {
        std::lock_guard lk(b->mx);
        if (b->Unreadable) continue;
        if (autoRepair && RepairRetryDue(*b, now)) due.push_back(b);
        path = b->Path;
        name = b->Name;
        memory = b->FsType == "mem_fs";
      }
      if (memory) continue;
      auto folder = BaseFolder(path);
      struct stat st {};
      if (!folder || ::stat(folder->c_str(), &st) != 0) continue;
      // Bases on the same device add to one entry: its folder stays the first base's, and the
      // names build up as "a", "b".
      DiskT& d = disks[st.st_dev];
      if (d.folder.empty()) d.folder = *folder;
      d.bases += (d.bases.empty() ? "\"" : ", \"") + name + "\"";
    }
    // StartRepairBase takes the record's lock itself, so it runs here, after the loop has released
    // every one.
    for (const auto& b : due) (void)StartRepairBase(b);
    for (const auto& [dev, d] : disks) Look(dev, d.folder, d.bases);
  }

 private:
  void Look(dev_t dev, const std::string& folder, const std::string& bases) {
    const disk::DiskUsage u = disk::NewDiskUsage(folder);
    const uint64_t total = u.Blocks * u.BlockSize;
    if (total == 0) return;  // the figures could not be had
    const uint64_t free = u.AvailBlocks * u.BlockSize;
    const uint64_t threshold = FreeSpaceThreshold(total);
    auto text = [](uint64_t n) { return util::LenReadable(static_cast<int64_t>(n), 1); };
    bool& low = low_[dev];
    // With a 1 GiB threshold, the warning comes below 1 GiB and the return only at 1.25 GiB or
    // more, so space hovering at the line does not log every round.
    if (!low && free < threshold) {
      low = true;
      LOG_WARNING("free space low on the file system of " + folder + ": " + text(free) + " of " +
                  text(total) + " free, under " + text(threshold) + " (bases " + bases +
                  "): writes to these bases fail once it is full");
    } else if (low && free >= threshold + threshold / 4) {
      low = false;
      LOG_INFO("free space on the file system of " + folder + " is back: " + text(free) + " of " +
               text(total) + " free (bases " + bases + ")");
    }
  }

  std::map<dev_t, bool> low_;
};

std::mutex g_mx;
std::unique_ptr<std::jthread> g_thread;  // guarded by g_mx

}  // namespace

// For 100 GiB a tenth is 10 GiB, which is capped to 1 GiB. For 4 GiB it is about 410 MiB. A very
// small file system gets kMinFreeSpace.
uint64_t FreeSpaceThreshold(uint64_t total) {
  return std::max<uint64_t>(std::min(total / 10, kThresholdCap), kMinFreeSpace);
}

void StartBaseWatch(std::chrono::milliseconds period) {
  std::lock_guard lk(g_mx);
  if (g_thread) return;
  g_thread = std::make_unique<std::jthread>([period](std::stop_token stop) {
    WatchT watch;
    std::mutex mx;
    std::condition_variable_any cv;
    std::unique_lock lk(mx);
    for (;;) {
      watch.Round();
      cv.wait_for(lk, stop, period, [] { return false; });  // only the stop ends the wait early
      if (stop.stop_requested()) return;
    }
  });
}

void StopBaseWatch() {
  std::unique_ptr<std::jthread> t;
  {
    std::lock_guard lk(g_mx);
    // The thread is taken out under g_mx, but it is joined only after the lock is released.
    t = std::move(g_thread);
  }
  t.reset();  // asks it to stop and joins it
}

}  // namespace korvald::velkorn
