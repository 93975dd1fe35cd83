// RunBlocking of the runtime (service/blocking.h), under this package's name.
#pragma once

#include "service/blocking.h"

namespace korvald::tcp_clien_api {

using service::RunBlocking;

}  // namespace korvald::tcp_clien_api
