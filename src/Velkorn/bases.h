// BasesT: the base registry, the process-wide list of bases (`Bases`). It owns every base record
// for the life of the process and mirrors it in the catalogue collection "bases" (key "name"),
// creates bases (folder, data file with its info block), moves and removes them, and counts
// connections: a base is opened on its first Connect and closed on its last Disconnect (a close
// that fails to write back leaves the base broken at once, as after a crash: velkorn_open.h,
// BrokenByClose). Every change of a base's state is announced as a base status event (kind
// BaseStatus).
//
// Legacy import: when "bases" holds no document at Init and the main folder has "bases.json"
// ({"List": {<name>: <base record>}}), its records are stored and the file deleted.
//
// Names and folders are checked before anything changes on disk: a name must be non-empty and
// pass ValidName (IncorrectBaseName); a folder must pass ValidPath, must not be the working or the
// program folder and must not lie in the main folder's "cfg", "log" or "client"
// (BaseInvalidPath). Files are touched by their exact names only (base_files.h).
//
// A stored record that cannot be read at Init (a damaged document) leaves its base out: the
// registry keeps only its name with BASE_CORRUPTED (BaseT::Unreadable), so that GetList shows it
// and no new base takes the name; Get, Connect, Remove and Move answer the read error, which
// names the document's file, and the document is never written over.
//
// Thread-safety: every operation takes the registry lock exclusively, then a base record's lock;
// opens and closes run under both, so they hold up other registry calls until they end. A base
// with BASE_BUSY set (a repair) is not connected (BaseBusy), nor removed, nor closed by Dispose.
// Connect waits for a base record's lock at most `connectWait` (a holder that keeps it longer is
// a repair): then it answers BaseBusy.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Velkorn/base.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

class BasesT {
 public:
  cust_error::Status Init();
  // Closes every open base (not busy ones); counts and status stay as they are.
  cust_error::Status Dispose();
  cust_error::Status Add(const BaseRecordT& base);
  cust_error::Result<std::shared_ptr<BaseT>> Get(const std::string& name);
  std::vector<std::shared_ptr<BaseT>> GetList();
  cust_error::Status Remove(const std::string& name);
  cust_error::Status Move(const std::string& oldName, const std::string& newName,
                          const std::string& folder);
  cust_error::Status Connect(const std::string& name, int64_t key);
  // Leaves a connection of the base; the last one closes it. The result is the disconnection's
  // own (BaseNotFound); a close that failed to write back (the base is then broken at once) is
  // told through `closed` when given, and is not a failed disconnection: the count is down.
  cust_error::Status Disconnect(const std::string& name, int64_t key,
                                cust_error::Status* closed = nullptr);
  // The folder Add or Move would settle on for `path` and `name`, or their BaseInvalidPath.
  cust_error::Result<std::string> SettleFolder(const std::string& path, const std::string& name);

  std::shared_mutex mtx;  // the registry lock
  // Bound of Connect's wait for a record's lock; set before use (tests shorten it).
  std::chrono::milliseconds connectWait{3000};
  std::map<std::string, std::shared_ptr<BaseT>> List;  // guarded by mtx

 private:
  // The folder a new or moved base lives in, checked. REQUIRES: mtx.
  cust_error::Result<std::string> BaseFolder(const std::string& path, const std::string& name);
};

extern BasesT Bases;

// The records of a legacy "bases.json" text (`file` names it in errors): not JSON, nested deeper
// than util::kMaxDocDepth, or not {"List": {<name>: <record>}}: a corruption error.
cust_error::Result<std::vector<BaseRecordT>> DecodeLegacyBases(std::string_view text,
                                                               const std::string& file);

}  // namespace korvald::velkorn
