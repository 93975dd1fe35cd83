// The work journal: periods of running, stopped and gone (after an unclean stop) kept in the
// catalogue collection "wchecker", and the heartbeat file "db.wl" (8 bytes, the Unix seconds of
// the last heartbeat, big-endian) while the server runs.
//
// Not available in this build yet: Open reports that, and the server runs on without journal
// entries and without heartbeat, as it does after any failed open. Close ends without error so
// that the shutdown goes on.
#pragma once

#include "cust_error/error.h"

namespace korvald::work_checker {

class StatesT {
 public:
  cust_error::Status Open();
  cust_error::Status Close();
};

}  // namespace korvald::work_checker
