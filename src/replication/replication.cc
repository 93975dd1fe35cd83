/*
 * Loads the replication settings from the single document of the catalogue collection into the
 * global Replica. The Fields lists map each member to its field name for st::Decode, and
 * ReplicaT's Bases field nests ReplicaBaseT through its own list. DecodeSettings first decodes
 * each key alone into a throwaway object, so that the failing key can be named. It then decodes
 * the whole document into the target.
 */
#include "replication/replication.h"

#include "cust_error/catalogue.h"

namespace korvald::replication {

namespace st = zelt::structs;

ReplicaT Replica;

const st::FieldList<ReplicaBaseT>& ReplicaBaseT::Fields() {
  // Decoded by field names: no `db` keys of their own.
  static const st::FieldList<ReplicaBaseT> f(st::Field("Id", "", &ReplicaBaseT::Id),
                                             st::Field("Name", "", &ReplicaBaseT::Name),
                                             st::Field("Status", "", &ReplicaBaseT::Status));
  return f;
}

const st::FieldList<ReplicaT>& ReplicaT::Fields() {
  static const st::FieldList<ReplicaT> f(
      st::Field("ServerIp", "", &ReplicaT::ServerIp), st::Field("Login", "", &ReplicaT::Login),
      st::Field("Pass", "", &ReplicaT::Pass), st::Field("RunState", "", &ReplicaT::RunState),
      st::Field("Status", "", &ReplicaT::Status), st::Field("Bases", "", &ReplicaT::Bases));
  return f;
}

namespace {

using cust_error::Error;
using cust_error::Fail;

// The settings hold a password: a decoding error names the key that failed, never a value, and
// the document is never quoted.
cust_error::Status DecodeSettings(const st::Doc& doc, ReplicaT& r) {
  if (!doc.is_object()) {
    return Fail(Error::InvalidArgument("replication settings: the document is not an object"));
  }
  // Each key is decoded alone, so a document whose only bad value is under "RunState" fails on
  // that probe, and the message names 'RunState'.
  for (const auto& [key, value] : doc.items()) {
    ReplicaT probe;
    st::Doc one = st::Doc::object();
    one[key] = value;
    if (!st::Decode(one, probe)) {
      return Fail(Error::InvalidArgument("replication settings: invalid value of '" + key + "'"));
    }
  }
  // The full decode still runs, since the probes fill only throwaway objects.
  if (!st::Decode(doc, r)) return Fail(Error::InvalidArgument("replication settings: invalid"));
  return {};
}

}  // namespace

cust_error::Status Load(const std::shared_ptr<zelt::PlenvarT>& db, size_t* documents) {
  if (!db) return cust_error::Fail(cust_error::Error::Plain("catalogue store not opened"));
  auto rows = db->NewSelect().From(kCollection).Select();
  size_t count = 0;
  // A collection never written yields FolderNotFound, which counts as zero documents.
  if (!rows) {
    if (!zelt::cust_error::Is(rows.error(), zelt::cust_error::FolderNotFound))
      return cust_error::Fail(rows.error());
  } else {
    count = rows->size();
  }
  if (documents) *documents = count;
  // Zero documents, more than one, or a row without data all fail; rows is only indexed when the
  // count is 1.
  if (count != 1 || !(*rows)[0].Data) {
    return cust_error::Fail(cust_error::MainConfigReplicationBroken);
  }
  ReplicaT r;
  if (auto s = DecodeSettings(*(*rows)[0].Data, r); !s) return s;
  // Replica changes only after decoding succeeded, so a failed load leaves it as it was.
  Replica = std::move(r);
  return {};
}

}  // namespace korvald::replication
