// One server per main folder: the instance lock.
//
// The file "korvald.pid" in the main folder carries an exclusive flock(2) lock for as long as a
// server runs there, and holds that server's process id in decimal and a line break. The server
// takes the lock before it touches the work journal, the catalogue store or a base; a second
// server that finds the lock held reads the holder's id from the file and ends without having
// changed anything. The kernel releases the lock when the process ends, however it ends, so a
// killed server never blocks the next start. The file stays when the server ends: removing it
// would let a server that opened it just before lock a file that a third one no longer sees.
//
// Thread-safety: AcquireInstanceLock runs once, on the main thread, before other threads start;
// the lock is held until the process ends.
#pragma once

#include <string>

#include "cust_error/error.h"

namespace korvald::service {

inline constexpr const char* kInstanceLockFile = "korvald.pid";

// Takes the lock of the main folder `main_path` (ending with "/") and writes this process's id
// into the file. When another process holds it: the error "main folder in use by process <id>
// (<file> is locked)" ("another process" when the id cannot be read); an error of the file
// system otherwise (a symlink planted under the file's name is not followed).
cust_error::Status AcquireInstanceLock(const std::string& main_path);

}  // namespace korvald::service
