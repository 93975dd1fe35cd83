// The log line of a write the engine refused for a cause an operator must mend: the system
// refused the base's files (no space left, a read-only file system, a device error:
// RefusedBySystem, base_fs/file.h), or the base is at its size limit with no block it may reuse
// (NoRoomForRows). A client that keeps writing would repeat the line for every row, so it goes
// out once a minute per base (a RepeatGateT keyed by the base file prefix), with the number of
// refusals held back since the line before:
//   ERROR: ... write to base <prefix> refused: <cause>[ (N more since the previous line)]
// Any other refusal (an unknown series, a value of the wrong type) is the client's mistake and
// only its answer.
//
// Thread-safety: any thread; the gate's lock is a leaf.
#pragma once

#include <string>

#include "cust_error/error.h"

namespace korvald::velkorn {

// The refusal of a row at the base's size limit when no block can be reused for it.
cust_error::Error NoRoomForRows();
bool IsNoRoomForRows(const cust_error::Error& e);

// Logs the refusal `e` of a write to the base of file prefix `prefix` when it is one of the
// causes above.
void NoteRefusedWrite(const std::string& prefix, const cust_error::Error& e);

}  // namespace korvald::velkorn
