// Repair of a broken base: the entry points that start one (RepairBase on the caller's thread,
// StartRepairBase in the background) and the wait for background repairs. The scan itself is
// repair_scan.h.
//
// A repair rebuilds, from the block headers of the data file, the links of every series' chain,
// the series block index (".bmi") and the free-block list (".dmi"). It runs on a base that is
// closed: the start refuses a base with an open engine or with connections (IncorrectBaseStatus)
// and one already under repair (BaseBusy); otherwise it sets BASE_BUSY under the record's lock,
// so that the registry refuses connections, removal, moves and shutdown closes until it ends.
// The record's lock is held only while the record is read and its status changed, never for the
// scan, so readers of the record (base lists, status queries) do not wait for a repair.
//
// Before anything is written the open marker ".lock" is created: a repair cut off by a stop is
// therefore redone at the next open. On success the marker is removed, BASE_CORRUPTED and
// BASE_BUSY are cleared; on failure BASE_BUSY is cleared and BASE_CORRUPTED stays set (the base
// stays unopenable until a repair succeeds). A data file whose rows per block differ from the
// record's DataSize is never repaired (a scan with the wrong block size destroys data).
//
// A repair that fails because the system refused a file (RefusedBySystem, base.h: no space, no
// permission, a read-only file system) leaves a base that is sound once the cause is gone: the
// automatic repair (the configuration's baseAutoRepair) tries it again at its next open or on the
// base watch's next round (base_watch.h), at the earliest 5 s after the failure, a wait doubled
// with each such failure in a row up to 10 minutes. A repair that fails for a cause in the base's
// own files is not tried again by itself.
//
// Events: a base status event (BaseStatus) when BASE_BUSY is set and when the repair ends, and
// repair events (BaseRepairStatus) with the progress and the result, all with the key -1.
// Log lines: warning "run repair base "<name>"", then warning "repair base "<name>" end: <n> rows
// kept, <m> dropped" (records, for a blob series) or error "repair base "<name>" end with error:
// <text>" (for a refusal of the system followed by what happens next).
//
// Thread-safety: every function may be called from any thread. REQUIRES: neither the registry
// lock nor the record's lock is held by the caller (StartRepairBaseLocked excepted).
#pragma once

#include <chrono>
#include <memory>

#include "cust_error/error.h"

namespace korvald::velkorn {

struct BaseT;

// Runs the repair of `base` on the calling thread, to its end. The result is the refusal to
// start (IncorrectBaseStatus, BaseBusy); the repair's own outcome is logged, published and, when
// `outcome` is given, stored there (success, or the reason it could not start or failed).
cust_error::Status RepairBase(const std::shared_ptr<BaseT>& base,
                              cust_error::Status* outcome = nullptr);

// The same checks and the same marking as RepairBase, then the repair runs in the background and
// the call returns at once.
cust_error::Status StartRepairBase(const std::shared_ptr<BaseT>& base);

// The automatic repair of a broken open: BASE_BUSY is set at once and the repair runs in the
// background; it begins once the caller has released the record's lock.
// REQUIRES: base.mx held, no engine open, and the registry lock when the record is one of the
// registry's (Connect holds both); the repair then keeps the registry's reference to it. A record
// outside the registry must outlive the repair.
void StartRepairBaseLocked(BaseT& base);

// Whether the automatic repair is to try `base` again now: broken, not under repair, its last
// repair failed for a cause outside the base and the wait after that has passed. REQUIRES:
// base.mx.
bool RepairRetryDue(const BaseT& base, std::chrono::steady_clock::time_point now);

// Blocks until no background repair runs (shutdown and tests).
void WaitRepairs();

}  // namespace korvald::velkorn
