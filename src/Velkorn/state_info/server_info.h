// StateInfoT and GetServerInfo: the server state summary the web API reports (websocket command
// "getServerInfo"): open bases and their connections, the two connection counters and the heap
// growth since start-up.
//
// JSON form (ToJson): the field names as keys, in this order:
//   {"CacheMemSize": <text>, "IndexMemSize": <text>, "TotalBaseMemUsage": <text>,
//    "CountOpenedBases": <int>, "ConnectionsToBases": <int>, "TcpConnectionsCount": <int>,
//    "WebApiConnections": <int>}
// CacheMemSize and IndexMemSize are always empty. TotalBaseMemUsage is the heap bytes in use now
// minus those of the start-up baseline (state_info.h), as LenReadable with 2 decimals.
//
// Thread-safety: every call builds a fresh record, so any number of calls may run at once. It
// takes the base registry's lock (through GetList) and reads the counters atomically.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "cust_error/error.h"

namespace korvald::state_info {

struct StateInfoT {
  std::string CacheMemSize;
  std::string IndexMemSize;
  std::string TotalBaseMemUsage;
  int64_t CountOpenedBases = 0;
  int64_t ConnectionsToBases = 0;
  int64_t TcpConnectionsCount = 0;
  int64_t WebApiConnections = 0;
};

// Fills a summary of the server as it is now. Never fails; the error side exists for callers
// that report through their usual error path.
cust_error::Result<StateInfoT> GetServerInfo();

nlohmann::ordered_json ToJson(const StateInfoT& s);

}  // namespace korvald::state_info
