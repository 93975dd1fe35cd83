// Open: builds the engine of a base from its record and opens the base's files; the record's
// engine (Db) is set on success. The open order: record defaults (converter, file system "fs_mp",
// size limit from DbSize or SizeDB), path rules (folders "./..." and "db/..." lie under the main
// folder and are stored back in absolute form; the folder must pass ValidPath and must not lie in
// the main folder's "cfg", "log" or "client", checked before anything is created), the folder
// made when missing, the block layer loaded (data file info block, ".bmi", ".srd", ".dmi", last
// blocks), the open marker ".lock" created (mode 0666), then the retention worker and the
// auto-save thread started.
//
// Broken base: when the marker exists for a base that is not new, or the files do not load,
// BASE_CORRUPTED is set, the base status event is published and BaseCorrupted returned; the base
// stays closed until a repair clears the bit. A data file whose rows per block differ from the
// record's is answered the same way, but is never a case for an automatic repair (the repair
// would rebuild the base with the wrong block size). A close that fails takes the same path at
// once (BrokenByClose). An open of a broken base starts the automatic repair again when its last
// repair failed for a cause outside the base and the wait after it has passed (repair.h).
//
// A file the system refuses (RefusedBySystem: no permission, a read-only file system, a device
// error), at the load or at the marker's check, is no sign of a broken base: the open fails with
// that error, which names the file, the base is not marked, and the next open tries again.
//
// Thread-safety: REQUIRES the registry lock and base.mx (Connect holds both).
#pragma once

#include <string>

#include "cust_error/error.h"

namespace korvald::velkorn {

struct BaseT;

cust_error::Status Open(BaseT& base);

// A base whose close failed to write back (Velkorn::Close answered an error and kept ".lock"):
// broken at once, as the next open would find it after a crash: BASE_CORRUPTED set, the base
// status event published and, when the configuration's baseAutoRepair is on, the repair started
// in the background. REQUIRES: as StartRepairBaseLocked (repair.h): base.mx and the registry
// lock held, the record's engine let go of (ClearDb).
void BrokenByClose(BaseT& base);

// The base file prefix of a record whose folder has been resolved: cleaned Path + "/" + Name.
std::string BaseFilePrefix(const BaseT& base);

// A record's folder as the open uses it: "./..." and "db/..." resolved under the main folder
// (absolute, normalised), any other folder as it is.
cust_error::Result<std::string> BaseFolder(const std::string& path);

}  // namespace korvald::velkorn
