/*
 * Defines the start-up entry Load declared in logins.h.
 */
#include "users/users.h"

namespace korvald::users {

cust_error::Status Load() { return {}; }

}  // namespace korvald::users
