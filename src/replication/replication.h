// The replication settings, loaded once at start-up from the catalogue collection
// "replications", which must hold exactly one document (decoded by field names, exact match
// first, otherwise ignoring case). Nothing in the server acts on them after the load.
//
// Thread-safety: Load runs once on the main thread before other threads read Replica.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Plenvar/zelt/zelt.h"
#include "cust_error/error.h"

namespace korvald::replication {

inline constexpr const char* kCollection = "replications";

struct ReplicaBaseT {
  int64_t Id = 0;
  std::string Name;
  int64_t Status = 0;
  static const zelt::structs::FieldList<ReplicaBaseT>& Fields();
};

struct ReplicaT {
  std::string ServerIp;
  std::string Login;
  std::string Pass;
  bool RunState = false;
  int64_t Status = 0;
  std::vector<ReplicaBaseT> Bases;
  static const zelt::structs::FieldList<ReplicaT>& Fields();
};

extern ReplicaT Replica;

// Fails with MainConfigReplicationBroken unless the collection holds exactly one document (a
// collection never written counts as empty); another store error is returned as it is. A
// decoding error names the key whose value failed, never the value: the settings hold a password.
// `documents`, when given, receives the number of documents found (0 when the store could not
// list them), so that the caller can tell a server that has no settings from broken settings.
cust_error::Status Load(const std::shared_ptr<zelt::PlenvarT>& db, size_t* documents = nullptr);

}  // namespace korvald::replication
