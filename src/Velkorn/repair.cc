#include "Velkorn/repair.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "Velkorn/base.h"
#include "Velkorn/base_files.h"
#include "Velkorn/bases.h"
#include "Velkorn/blocks.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/repair_scan.h"
#include "Velkorn/velkorn.h"
#include "Velkorn/velkorn_open.h"
#include "base_fs/fs.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
namespace fs = std::filesystem;

namespace {

// Background repairs still running.
std::mutex g_mx;
std::condition_variable g_cv;
int g_running = 0;  // guarded by g_mx

// What a repair takes from the record, read once under its lock.
struct PlanT {
  std::string name;
  std::string folder;
  std::string prefix;
  std::string fsType;
  int64_t size = 0;
  int64_t rows = kDefaultDataSize;
  bool autoAdd = false;
  base_fs::Env* env = nullptr;
};

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// The files of the base as the open would find them. REQUIRES: base.mx.
Result<PlanT> Prepare(const BaseT& base) {
  PlanT p;
  p.name = base.Name;
  p.fsType = base.FsType.empty() ? "fs_mp" : base.FsType;
  auto limit = ParseDbSize(base.DbSize.empty() ? SizeDB : base.DbSize);
  if (!limit) return Fail(limit.error());
  p.size = *limit;
  auto folder = BaseFolder(base.Path);
  if (!folder) return Fail(cust_error::BaseInvalidPath);
  p.folder = std::move(*folder);
  p.prefix = base_fs::BasePrefix(p.folder, p.name);
  if (!path_validator::ValidPath(p.prefix) ||
      path_validator::InMainReservedFolder(p.folder, fs::path(config::MainPath))) {
    return Fail(cust_error::BaseInvalidPath);
  }
  // A folder or data file the system will not let us look at is its refusal, not a wrong path.
  for (const std::string& at : {p.folder, DataFileName(p.prefix, p.fsType)}) {
    std::error_code ec;
    const fs::file_status st = fs::status(at, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(base_fs::SysError("stat", at, ec.value()));
    }
    if (at == p.folder ? !fs::is_directory(st) : !fs::exists(st)) {
      return Fail(cust_error::BaseInvalidPath);
    }
  }
  p.rows = base.DataSize == 0 ? kDefaultDataSize : base.DataSize;
  if (p.rows < 0) return Fail(cust_error::BaseUnknownFormat);
  p.autoAdd = base.AutoAddSeries;
  p.env = base.env;
  return p;
}

// The wait before the automatic repair tries a base again after a repair that failed for a cause
// outside it: doubled with each such failure in a row, up to the longest.
constexpr std::chrono::seconds kRetryFirst{5};
constexpr std::chrono::seconds kRetryLongest{600};

// Books the outcome of a repair (or of its start) for the automatic repair's retries.
// REQUIRES: base.mx.
void NoteOutcome(BaseT& base, const Status& st) {
  if (st || !RefusedBySystem(st.error())) {
    base.repairRetryAt.reset();
    base.repairFailures = 0;
    return;
  }
  base.repairFailures = std::min(base.repairFailures + 1, 16);
  const auto wait =
      std::min<std::chrono::seconds>(kRetryFirst * (1 << (base.repairFailures - 1)), kRetryLongest);
  base.repairRetryAt = std::chrono::steady_clock::now() + wait;
}

// Checks a record for a repair and marks it busy. The refusal is returned; a repair that cannot
// start is logged and reported through `plan`'s error, and changes nothing. REQUIRES: base.mx.
Status Claim(BaseT& base, Result<PlanT>& plan) {
  if (base.Db() || base.GetConnectionsCount() > 0) return Fail(cust_error::IncorrectBaseStatus);
  if (HasStatus(base.Status, BASE_BUSY)) return Fail(cust_error::BaseBusy);
  plan = Prepare(base);
  if (!plan) {
    LOG_ERROR("repair base " + Quoted(base.Name) + ": " + plan.error().Message());
    NoteOutcome(base, Fail(plan.error()));
    return {};
  }
  LOG_WARNING("run repair base " + Quoted(base.Name));
  base.Status = SetStatus(base.Status, BASE_BUSY);
  base.SendBaseStatus(event::EventSystemT::kNoKey, false);
  return {};
}

// What a repair kept of the rows (records, for blob series) and what it dropped.
struct KeptT {
  int64_t kept = 0;
  int64_t dropped = 0;
};

// The repair itself, on a record marked busy. No lock is held meanwhile: BASE_BUSY keeps
// connections, removal, moves and shutdown away from the files.
Status Scan(const PlanT& p, KeptT& rows) {
  BlocksT bl;
  BlocksOptions opts;
  opts.fs_type = p.fsType;
  opts.path = p.folder;
  opts.name = p.name;
  opts.size_limit = p.size;
  opts.auto_add_series = p.autoAdd;
  opts.env = p.env;
  if (auto st = bl.OpenForScan(p.prefix, opts, p.rows); !st) return st;
  struct CloseData {
    BlocksT& bl;
    ~CloseData() {
      if (bl.DataFile()) (void)bl.DataFile()->Close();
    }
  } closeData{bl};

  Repair r(bl, p.prefix, p.name, Repair::FullScanNew);
  r.env = p.env;
  // A base of another format or block size is not this repair's to rebuild: a scan in steps of
  // the wrong size would relink and free blocks by fragments of other blocks.
  // So is a data file shorter than its info block: it is left as it is.
  if (auto st = r.GetInfoBlock(); !st) {
    if (base_fs::IsEof(st.error())) return Fail(cust_error::BaseUnknownFormat);
    return st;
  }
  if (r.infoBlock.version != 1 || r.infoBlock.typ != 0 || r.infoBlock.units != p.rows) {
    return Fail(cust_error::BaseUnknownFormat);
  }
  auto size = bl.DataFile()->Stat();
  if (!size) return Fail(size.error());
  if (*size < bl.GetBlockSize()) return Fail(cust_error::BaseUnknownFormat);
  // From here on files change: a repair cut off by a stop is redone at the next open.
  if (auto st = base_fs::CreateEmptyFile(p.prefix + ".lock"); !st) return st;
  if (auto st = r.Scan(); !st) return st;
  rows.dropped = r.droppedRows;
  for (const auto& idx : bl.Index().GetAll()) rows.kept += idx->Snapshot().RowCount;
  if (auto closed = bl.CloseScan(); !closed) return closed;
  if (::unlink((p.prefix + ".lock").c_str()) != 0) {
    return Fail(base_fs::SysError("remove", p.prefix + ".lock", errno));
  }
  return {};
}

// Runs the repair of a claimed record and clears its marks. Waits for the record's lock first,
// so that a repair started by a broken open begins once that open has returned.
Status Run(BaseT& base, const PlanT& p) {
  { std::lock_guard wait(base.mx); }
  KeptT rows;
  Status st = Scan(p, rows);
  if (st) {
    LOG_WARNING("repair base " + Quoted(p.name) + " end: " + std::to_string(rows.kept) +
                " rows kept, " + std::to_string(rows.dropped) + " dropped");
  } else {
    std::string retry;
    if (RefusedBySystem(st.error())) {
      retry = config::Cfg.BaseAutoRepair()
                  ? " (refused by the system, not a fault of the base: the automatic repair "
                    "tries again)"
                  : " (refused by the system, not a fault of the base: repair it once the cause "
                    "is gone)";
    }
    LOG_ERROR("repair base " + Quoted(p.name) + " end with error: " + st.error().Message() + retry);
  }
  std::lock_guard lk(base.mx);
  NoteOutcome(base, st);
  if (st) base.Status = ClearStatus(base.Status, BASE_CORRUPTED);
  base.Status = ClearStatus(base.Status, BASE_BUSY);
  base.SendBaseStatus(event::EventSystemT::kNoKey, false);
  return st;
}

void Spawn(std::shared_ptr<BaseT> keep, BaseT& base, PlanT plan) {
  {
    std::lock_guard lk(g_mx);
    ++g_running;
  }
  std::thread([keep = std::move(keep), &base, plan = std::move(plan)] {
    (void)Run(base, plan);
    std::lock_guard lk(g_mx);
    --g_running;
    g_cv.notify_all();
  }).detach();
}

}  // namespace

Status RepairBase(const std::shared_ptr<BaseT>& base, Status* outcome) {
  Result<PlanT> plan = Fail(cust_error::BaseInvalidPath);
  {
    std::lock_guard lk(base->mx);
    if (auto st = Claim(*base, plan); !st) return st;
  }
  Status done = plan ? Run(*base, *plan) : Status(Fail(plan.error()));
  if (outcome) *outcome = done;
  return {};
}

Status StartRepairBase(const std::shared_ptr<BaseT>& base) {
  Result<PlanT> plan = Fail(cust_error::BaseInvalidPath);
  {
    std::lock_guard lk(base->mx);
    if (auto st = Claim(*base, plan); !st) return st;
  }
  if (plan) Spawn(base, *base, std::move(*plan));
  return {};
}

void StartRepairBaseLocked(BaseT& base) {
  Result<PlanT> plan = Fail(cust_error::BaseInvalidPath);
  if (!Claim(base, plan) || !plan) return;
  // The registry's own reference keeps the record alive for the repair, whatever happens to the
  // registry's list meanwhile.
  std::shared_ptr<BaseT> keep;
  if (auto it = Bases.List.find(base.Name); it != Bases.List.end() && it->second.get() == &base) {
    keep = it->second;
  }
  Spawn(std::move(keep), base, std::move(*plan));
}

bool RepairRetryDue(const BaseT& base, std::chrono::steady_clock::time_point now) {
  return HasStatus(base.Status, BASE_CORRUPTED) && !HasStatus(base.Status, BASE_BUSY) &&
         base.repairRetryAt && now >= *base.repairRetryAt;
}

void WaitRepairs() {
  std::unique_lock lk(g_mx);
  g_cv.wait(lk, [] { return g_running == 0; });
}

}  // namespace korvald::velkorn
