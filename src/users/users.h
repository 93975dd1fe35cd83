// User accounts, held in memory and mirrored into the sealed catalogue collection "udl".
//
// Accounts are not stored in this build yet: Load leaves the list empty, so no login succeeds.
#pragma once

#include "cust_error/error.h"

namespace korvald::users {

cust_error::Status Load();

}  // namespace korvald::users
