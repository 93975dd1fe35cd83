/*
 * Opens the process-wide catalogue store into Prj. OpenCatalogue first lists the files of the
 * accounts collection on disk, without opening the store, to decide whether a missing account key
 * may be created. It then gets the key and opens the store with CatalogueOptions, which seal only
 * "udl" with that key. Last, it removes the temporary files that cut-off writes left.
 * UdlHasDocuments and UdlHoldsDocument share UdlNames, which treats a missing collection folder as
 * empty.
 */
#include "project/project.h"

#include <algorithm>

#include "Plenvar/util/fs.h"
#include "Velkorn/logger/logger.h"
#include "project/account_key.h"

namespace korvald::project {

ProjectT Prj;

namespace {

std::string InMainFolder(const std::string& main_folder, std::string_view rel) {
  if (main_folder.empty()) return std::string(rel);
  if (main_folder.back() == '/') return main_folder + std::string(rel);
  return main_folder + "/" + std::string(rel);
}

// Only the key field and the tag are set; every other option keeps the type's defaults.
zelt::OptionsInstT Entry(std::string pk, std::string tag) {
  zelt::OptionsInstT o;
  o.PK = std::move(pk);
  o.Tag = std::move(tag);
  return o;
}

}  // namespace

// Opt holds what every collection shares, and Direct overrides it by collection name.
zelt::OptionsT CatalogueOptions(const std::string& account_key) {
  zelt::OptionsT o;
  o.Opt.PK = "id";
  o.Opt.Tag = "prj";
  o.Opt.Encoder = &zelt::encoders::Json();
  o.Opt.Ident = true;
  o.Direct["bases"] = Entry("name", "bases");
  o.Direct["tasks"] = Entry("ID", "tasks");
  o.Direct["schedules"] = Entry("Id", "schedules");
  o.Direct["wchecker"] = Entry("start_time", "wchecker");
  o.Direct["grp"] = Entry("id", "group");
  // The accounts collection alone differs from the store-wide settings: sealed with the account
  // key, MessagePack-encoded, and Ident off.
  zelt::OptionsInstT udl = Entry("HashLogin", "users");
  udl.Encryption = true;
  udl.SecureKey = account_key;
  udl.Encoder = &zelt::encoders::Msg();
  udl.Ident = false;
  o.Direct[std::string(kUsersCollection)] = std::move(udl);
  return o;
}

// On failure DB is reset, so no handle from an earlier open survives; Opened is set only on
// success.
cust_error::Status ProjectT::Open(const std::string& path, const std::string& account_key) {
  auto db = zelt::PlenvarT::Open(path, CatalogueOptions(account_key));
  if (!db) {
    DB.reset();
    return cust_error::Fail(db.error());
  }
  DB = std::move(*db);
  Opened = true;
  return {};
}

namespace {

// The document names of the accounts collection; none when it does not exist yet.
cust_error::Result<std::vector<std::string>> UdlNames(const std::string& main_folder) {
  std::string store = InMainFolder(main_folder, kStoreFile);
  // The collection folder sits beside the store file: main folder "/srv" gives "/srv/cfg/main.cfg"
  // and so "/srv/cfg/udl".
  std::string folder = store.substr(0, store.rfind('/')) + "/" + std::string(kUsersCollection);
  auto names = zelt::util::ListFiles(folder);
  // Only NotFound counts as an empty collection; any other listing error is returned.
  if (!names && names.error().kind() == cust_error::Error::Kind::kNotFound) {
    return std::vector<std::string>{};
  }
  return names;
}

}  // namespace

cust_error::Result<bool> UdlHasDocuments(const std::string& main_folder) {
  auto names = UdlNames(main_folder);
  if (!names) return cust_error::Fail(names.error());
  return !names->empty();
}

cust_error::Result<bool> UdlHoldsDocument(const std::string& main_folder, std::string_view key) {
  auto names = UdlNames(main_folder);
  if (!names) return cust_error::Fail(names.error());
  // Compares file names exactly; nothing is opened or decoded.
  return std::find(names->begin(), names->end(), key) != names->end();
}

cust_error::Result<std::shared_ptr<zelt::PlenvarT>> OpenCatalogue(const std::string& main_folder) {
  // This check must come before the key lookup, since it decides whether a missing key is created
  // or is an error.
  auto has_accounts = UdlHasDocuments(main_folder);
  if (!has_accounts) return cust_error::Fail(has_accounts.error());
  auto key = AccountStoreKey(main_folder, *has_accounts);
  if (!key) return cust_error::Fail(key.error());
  if (auto s = Prj.Open(InMainFolder(main_folder, kStoreFile), *key); !s) {
    return cust_error::Fail(s.error());
  }
  // What a write cut off by a kill left; no other server uses the folder (the instance lock).
  for (const std::string& file : Prj.DB->RemoveLeftTemporaryFiles()) {
    LOG_INFO("removed " + file + ", left by a catalogue write that did not end");
  }
  return Prj.DB;
}

}  // namespace korvald::project
