#include "replication/replication.h"

#include "cust_error/catalogue.h"

namespace korvald::replication {

cust_error::Status Load() { return cust_error::Fail(cust_error::MainConfigReplicationBroken); }

}  // namespace korvald::replication
