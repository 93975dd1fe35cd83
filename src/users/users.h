// User accounts: the start-up entry of the catalogue services' account registry. See logins.h
// for the registry, user.h for the account record and the login hash scheme, legacy_udl.h for
// the legacy account file.
#pragma once

#include "users/logins.h"
#include "users/user.h"
