/*
 * Derives two summaries of a base-id map: the number of base ids naming each base, and the
 * distinct DBs keys.
 */
#include "tcp_clien_api/conn_state.h"

namespace korvald::tcp_clien_api {

std::map<std::string, int64_t> BufferT::CountNames(const BaseIdMap& dbs) {
  std::map<std::string, int64_t> out;
  // Two ids naming base "a" give {"a": 2}.
  for (const auto& [id, pair] : dbs) ++out[pair.name];
  return out;
}

std::set<int64_t> DistinctKeys(const BaseIdMap& dbs) {
  std::set<int64_t> out;
  for (const auto& [id, pair] : dbs) out.insert(pair.key);
  return out;
}

}  // namespace korvald::tcp_clien_api
