/*
 * Builds the server summary by walking the base registry, counting open bases and their
 * connections, copying the two atomic connection counters and turning heap growth since the
 * baseline into readable text; ToJson writes every field under its own name in a fixed order.
 */
#include "Velkorn/state_info/server_info.h"

#include "Velkorn/Util/len_readable.h"
#include "Velkorn/bases.h"
#include "Velkorn/state_info/state_info.h"
#include "Velkorn/velkorn.h"

namespace korvald::state_info {

cust_error::Result<StateInfoT> GetServerInfo() {
  StateInfoT s;
  for (const auto& base : velkorn::Bases.GetList()) {
    auto db = base->Db();
    // A base with no engine, or whose engine is closed, adds neither to the base count nor to the
    // connection total.
    if (db == nullptr || db->IsClose()) continue;
    ++s.CountOpenedBases;
    s.ConnectionsToBases += base->GetConnectionsCount();
  }
  s.TcpConnectionsCount = TcpConnections.load();
  s.WebApiConnections = WebApiConnections.load();
  // Signed: the heap may have shrunk below the baseline.
  const int64_t grown =
      static_cast<int64_t>(HeapBytesInUse()) - static_cast<int64_t>(BaselineHeapBytes());
  s.TotalBaseMemUsage = util::LenReadable(grown, 2);
  return s;
}

nlohmann::ordered_json ToJson(const StateInfoT& s) {
  nlohmann::ordered_json j;
  j["CacheMemSize"] = s.CacheMemSize;
  j["IndexMemSize"] = s.IndexMemSize;
  j["TotalBaseMemUsage"] = s.TotalBaseMemUsage;
  j["CountOpenedBases"] = s.CountOpenedBases;
  j["ConnectionsToBases"] = s.ConnectionsToBases;
  j["TcpConnectionsCount"] = s.TcpConnectionsCount;
  j["WebApiConnections"] = s.WebApiConnections;
  return j;
}

}  // namespace korvald::state_info
