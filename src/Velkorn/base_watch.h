// The base watch: one thread that looks at every base of the registry once at its start and then
// every `period` (10 s), for two things a base needs without anyone asking:
//
//   Free space. For each file system that holds the folder of a base ("mem_fs" bases have none),
//   the space an unprivileged process may still use is compared with FreeSpaceThreshold of its
//   size: under it, one warning
//     WARNING: ... free space low on the file system of <folder>: <free> of <size> free, under
//     <threshold> (bases "<name>", ...): writes to these bases fail once it is full
//   and, once it is at least the threshold and a quarter again, one information line
//     INFO: ... free space on the file system of <folder> is back: <free> of <size> free (...)
//   Each line once per crossing; a file system is named by the folder of its first base.
//
//   Repairs the system refused. A broken base whose last repair failed for a cause outside it
//   (repair.h, RepairRetryDue) is repaired again in the background once its wait has passed,
//   when the configuration's baseAutoRepair is on.
//
// Thread-safety: StartBaseWatch and StopBaseWatch are called by the entry point, one after the
// other. The thread takes the registry lock (to list the bases), then each base record's lock
// alone (again to start a repair, as every start of a repair does), never both at once, and
// holds neither while it asks a file system for its figures.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvald::velkorn {

void StartBaseWatch(std::chrono::milliseconds period = std::chrono::seconds(10));
// Stops the thread and waits for it; nothing the watch started (a repair) is waited for.
void StopBaseWatch();

// The free space under which the watch warns: a tenth of a file system of `total` bytes, at most
// 1 GiB and at least kMinFreeSpace (the 5 MiB a new base must leave).
uint64_t FreeSpaceThreshold(uint64_t total);

}  // namespace korvald::velkorn
