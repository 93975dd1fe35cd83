/*
 * Draws a one-time login key of kLoginKeyHexDigits from GenSecureUid.
 */
#include "users/login_key.h"

#include "Velkorn/Util/gen_suid.h"

namespace korvald::users {

cust_error::Result<std::string> NewLoginKey() { return util::GenSecureUid("", kLoginKeyHexDigits); }

}  // namespace korvald::users
