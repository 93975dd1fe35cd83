// DBsT: the registry of bases opened over TCP. All TCP connections and parked sessions together
// hold one connection per base through it: an entry per base name with a key and a count of
// holders; the base is connected to the base registry (with the sessionless key -1) on its first
// holder and disconnected on its last. When that disconnection fails, the entry stays with no
// holder: a later Disconnect of its key tries again, a Connect of its name takes it up.
//
// The base registry is reached through BaseRegistryI, which the engine provides
// (SetBaseRegistry at start-up); without one every Connect fails.
//
// Thread-safety: every method is safe from any thread; the registry's lock is held across the
// base registry calls (lock order: the session lock, this lock, the base registry's lock). The
// calls may touch the disk: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cust_error/error.h"

namespace korvald::velkorn {
class Velkorn;  // the engine object of one open base
}

namespace korvald::tcp_clien_api {

using EnginePtr = std::shared_ptr<velkorn::Velkorn>;

// What the TCP API needs of the base registry.
class BaseRegistryI {
 public:
  virtual ~BaseRegistryI() = default;
  // Connects the base under the sessionless key (opening it on its first connection) and returns
  // its engine object.
  virtual cust_error::Result<EnginePtr> Connect(const std::string& name) = 0;
  // Disconnects the sessionless key from the base (closing it on its last disconnection). A close
  // that failed to write back is no failed disconnection: it is told through `closed`.
  virtual cust_error::Status Disconnect(const std::string& name, cust_error::Status* closed) = 0;
};

class DBsT {
 public:
  void SetRegistry(std::shared_ptr<BaseRegistryI> registry);

  cust_error::Result<int64_t> Connect(const std::string& name);
  // Gives back one holding of `key`. `closed`, when given, hears the outcome of the base's close
  // when this was its last holding (a failed write-back; the holding is gone all the same).
  cust_error::Status Disconnect(int64_t key, cust_error::Status* closed = nullptr);
  cust_error::Result<EnginePtr> Get(int64_t key) const;

  // The number of holders of `key` (0 when there is no entry).
  int64_t TEST_Count(int64_t key) const;
  // Forgets every entry without disconnecting anything (tests start each case afresh).
  void TEST_Clear();

 private:
  struct StoreT {
    EnginePtr DB;
    std::string key;  // the base name
    int64_t count = 0;
  };

  mutable std::mutex m_;
  // Guarded by m_.
  std::shared_ptr<BaseRegistryI> registry_;
  std::map<std::string, int64_t> h_;
  std::map<int64_t, StoreT> s_;
  int64_t next_key_ = 0;
};

// The one registry of the TCP API.
DBsT& DBs();

}  // namespace korvald::tcp_clien_api
