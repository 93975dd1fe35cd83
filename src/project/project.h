// The catalogue store: the one document store of the server, at "cfg/main.cfg" under the main
// folder (root "cfg"), with the options of every catalogue collection:
//
//   collection    key field     encoder       sealed   records
//   bases         "name"        JSON          no       base records
//   tasks         "ID"          JSON          no       backup and restore tasks
//   schedules     "Id"          JSON          no       schedules
//   wchecker      "start_time"  JSON          no       work-journal periods
//   grp/...       "id"          JSON          no       tag groups ("grp/<base>") and their
//                                                      members ("grp/<base>/.<group id>")
//   udl           "HashLogin"   MessagePack   yes      user accounts (account store key)
//   replications  "id"          JSON          no       replication settings (store-wide options)
// Store-wide: key field "id", tag "prj", JSON indented by two blanks, unsealed, no hooks.
// Nothing is created on disk until the first insert into a collection.
//
// Use at start-up:
//   auto db = project::OpenCatalogue(main_folder);   // looks up or creates the account key
//   if (!db) { LOG_ERROR(db.error().Message()); return 1; }
//   // later: project::Prj.DB->NewSelect().From("bases").Select() ...
// Thread-safety: OpenCatalogue and ProjectT::Open run once, before other threads use Prj; the
// store handle itself is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Plenvar/zelt/zelt.h"
#include "cust_error/error.h"

namespace korvald::project {

inline constexpr std::string_view kStoreFile = "cfg/main.cfg";
inline constexpr std::string_view kUsersCollection = "udl";

struct ProjectT {
  bool Opened = false;                 // true once the store is open
  std::shared_ptr<zelt::PlenvarT> DB;  // the catalogue store; empty when the open failed

  // Opens the store at `path` (the main folder followed by "cfg/main.cfg") with the catalogue's
  // options, "udl" sealed with `account_key`. Fails only with IncorrectBaseName.
  cust_error::Status Open(const std::string& path, const std::string& account_key);
};

// The process-wide catalogue store.
extern ProjectT Prj;

// The options of the catalogue store.
zelt::OptionsT CatalogueOptions(const std::string& account_key);

// Whether the accounts collection under `main_folder` holds documents (false when it does not
// exist yet).
cust_error::Result<bool> UdlHasDocuments(const std::string& main_folder);

// Whether the accounts collection under `main_folder` holds the document `key` (false when the
// collection does not exist yet). Nothing is opened or decrypted.
cust_error::Result<bool> UdlHoldsDocument(const std::string& main_folder, std::string_view key);

// The start-up entry: finds (or, on a first start, creates) the account store key, opens the
// catalogue store under `main_folder` into Prj, removes (and logs) the temporary files that
// writes cut off by the end of an earlier process left, and returns its handle. Called after the
// main folder's instance lock is taken.
cust_error::Result<std::shared_ptr<zelt::PlenvarT>> OpenCatalogue(const std::string& main_folder);

}  // namespace korvald::project
