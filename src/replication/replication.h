// The replication settings, loaded once at start-up from the catalogue collection
// "replications", which must hold exactly one document. Nothing in the server acts on them after
// the load.
//
// The settings record is not read in this build yet: Load reports the missing record as the
// server does when the collection is empty (MainConfigReplicationBroken), and the entry point
// logs it and goes on.
#pragma once

#include "cust_error/error.h"

namespace korvald::replication {

cust_error::Status Load();

}  // namespace korvald::replication
