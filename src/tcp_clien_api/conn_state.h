// BufferT: the state of one logged-in connection that outlives a single command: the map of
// client-chosen base ids to open bases (each base id holds its base's DBs key) and the number of
// base ids per base name, so that the ids of one base share one holding in DBs.
//
// Thread-safety: the handler task alone changes the maps, under `mtx`; other tasks of the
// connection (the queued-write applier) read them under `mtx`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tcp_clien_api/dbs.h"

namespace korvald::tcp_clien_api {

class WriteQueueT;  // write_queue.h

struct dbPair {
  EnginePtr Db;      // the open base's engine object, possibly none
  int64_t key = 0;   // the base's key in DBs
  std::string name;  // the base's name
  // Queued-write packets being applied to this base right now.
  std::shared_ptr<std::atomic<int64_t>> use = std::make_shared<std::atomic<int64_t>>(0);
};

using BaseIdMap = std::map<int64_t, dbPair>;

struct BufferT {
  std::mutex mtx;
  BaseIdMap Dbs;                          // guarded by mtx for changes
  std::map<std::string, int64_t> dbName;  // base name -> base ids of this connection naming it
  std::shared_ptr<WriteQueueT> queue;     // the queued row packets (write_queue.h), or none

  // The name counts of a base-id map taken over from a parked session.
  static std::map<std::string, int64_t> CountNames(const BaseIdMap& dbs);
};

// The distinct DBs keys of a base-id map: each is one holding of the connection.
std::set<int64_t> DistinctKeys(const BaseIdMap& dbs);

}  // namespace korvald::tcp_clien_api
