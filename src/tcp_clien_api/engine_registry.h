// The base registry as the TCP API sees it: BaseRegistryI over the engine's process-wide
// registry (velkorn::Bases). Connect joins a base under the sessionless key -1 (opening it on
// its first connection) and hands back its engine object; Disconnect leaves it (closing it on
// its last connection).
//
// Thread-safety: safe from any thread; the calls may touch the disk (run them on the blocking
// pool).
#pragma once

#include <memory>

#include "tcp_clien_api/dbs.h"

namespace korvald::tcp_clien_api {

std::shared_ptr<BaseRegistryI> EngineRegistry();

}  // namespace korvald::tcp_clien_api
