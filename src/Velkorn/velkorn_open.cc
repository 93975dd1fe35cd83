#include "Velkorn/velkorn_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/Util/free_memory.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "Velkorn/auto_save.h"
#include "Velkorn/base.h"
#include "Velkorn/base_files.h"
#include "Velkorn/blocks.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/repeat_gate.h"
#include "Velkorn/looping_queue.h"
#include "Velkorn/repair.h"
#include "Velkorn/velkorn.h"
#include "base_fs/fs.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;
namespace fs = std::filesystem;

std::string SizeDB;

std::string BaseFilePrefix(const BaseT& base) { return base_fs::BasePrefix(base.Path, base.Name); }

cust_error::Result<std::string> BaseFolder(const std::string& path) {
  if (!path.starts_with("./") && !path.starts_with("db/")) return path;
  std::error_code ec;
  fs::path main = fs::absolute(config::MainPath, ec);
  if (ec) return Fail(Error::Io("abs " + config::MainPath + ": " + ec.message()));
  return (main / path).lexically_normal().string();
}

namespace {

// The line of an open that failed on the base's files. Clients may ask again and again for a
// base whose files the system refuses: once a minute per base.
void LogOpenFailure(const std::string& prefix, const Error& e) {
  static auto* gate = new logger::RepeatGateT();
  if (auto out = gate->Pass(prefix, "open base " + prefix + ": " + e.Message())) LOG_ERROR(*out);
}

// The broken-base path: marked, announced, refused, and repaired in the background when the
// configuration asks for it and the files are of this base's format (a repair with the wrong
// block size would destroy the data).
Status Broken(BaseT& base, bool repairable) {
  base.Status = SetStatus(base.Status, BASE_CORRUPTED);
  base.SendBaseStatus(event::EventSystemT::kNoKey, false);
  if (repairable && config::Cfg.BaseAutoRepair()) StartRepairBaseLocked(base);
  return Fail(cust_error::BaseCorrupted);
}

}  // namespace

void BrokenByClose(BaseT& base) { (void)Broken(base, true); }

Status Open(BaseT& base) {
  base.Converter = tamv_types::NewConvert(static_cast<tamv_types::ByteOrder>(base.ConvOrder));
  if (HasStatus(base.Status, BASE_CORRUPTED)) {
    // A base whose repair the system refused (a full disk, files it may not write) is repaired
    // again once that may have passed.
    if (config::Cfg.BaseAutoRepair() && RepairRetryDue(base, std::chrono::steady_clock::now())) {
      StartRepairBaseLocked(base);
    }
    return Fail(cust_error::BaseCorrupted);
  }
  if (base.FsType.empty()) base.FsType = "fs_mp";

  std::chrono::nanoseconds age{30'000'000'000}, period{29'000'000'000};
  if (base.AutoSave) {
    if (auto d = util::ParseDuration(base.AutoSaveDuration)) age = *d;
    if (auto i = util::ParseDuration(base.AutoSaveInterval)) period = *i;
  }
  const std::string sizeText = base.DbSize.empty() ? SizeDB : base.DbSize;
  auto limit = ParseDbSize(sizeText);
  if (!limit) return Fail(limit.error());
  base.size = *limit;

  // The folder: resolved and checked before anything is created.
  auto resolved = BaseFolder(base.Path);
  if (!resolved) return Fail(resolved.error());
  const std::string folder = std::move(*resolved);
  const std::string prefix = base_fs::BasePrefix(folder, base.Name);
  if (!path_validator::ValidPath(prefix) ||
      path_validator::InMainReservedFolder(folder, fs::path(config::MainPath))) {
    return Fail(cust_error::BaseInvalidPath);
  }
  base.Path = folder;
  bool isNew = false;
  {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      isNew = true;
      fs::create_directories(folder, ec);
      if (ec) return Fail(Error::Io("mkdir " + folder + ": " + ec.message()));
    }
  }
  {
    std::error_code ec;
    if (!fs::exists(DataFileName(prefix, base.FsType), ec)) isNew = true;
  }
  if (base.DataSize == 0) base.DataSize = kDefaultDataSize;

  // What the engine holds in memory goes back to the system once its last holder lets go of it.
  auto eng = std::shared_ptr<Velkorn>(new Velkorn(), [](Velkorn* v) {
    delete v;
    util::GiveBackFreeMemory();
  });
  eng->path = prefix;
  eng->conv_ = base.Converter;
  eng->env_ = base.env;
  eng->SetBaseLooping(base.Looping);
  BlocksT& bl = eng->blockList;
  bl.SetBlockSize(base.DataSize);
  BlocksOptions opts;
  opts.fs_type = base.FsType;
  opts.path = folder;
  opts.name = base.Name;
  opts.size_limit = base.size;
  opts.read_cache_size = config::Cfg.ReadCacheSize();
  opts.auto_add_series = base.AutoAddSeries;
  opts.env = base.env;
  opts.conv_order = static_cast<tamv_types::ByteOrder>(base.ConvOrder);
  if (auto st = bl.Open(prefix, opts); !st) {
    LogOpenFailure(prefix, st.error());
    // The system refused a file (no permission, a read-only file system, a device error): the
    // files themselves may be sound, so the base is not marked broken and the next open tries
    // again, once the cause is gone. The client hears the refusal itself.
    if (RefusedBySystem(st.error())) return Fail(st.error());
    return Broken(base, !st.error().Is(cust_error::BaseUnknownFormat));
  }
  const std::string marker = prefix + ".lock";
  std::error_code ec;
  const bool hasMarker = fs::exists(marker, ec);
  if (ec || (hasMarker && !isNew)) {
    (void)eng->blockList.Close();
    eng->closed_.store(true);
    if (ec) {
      Error refused = base_fs::SysError("stat", marker, ec.value());
      LogOpenFailure(prefix, refused);
      return Fail(std::move(refused));
    }
    LOG_WARNING("open base " + prefix + ": " + marker +
                " is there: the base was not closed, it is marked broken");
    return Broken(base, true);
  }
  if (auto st = base_fs::CreateEmptyFile(marker); !st) {
    (void)eng->blockList.Close();
    eng->closed_.store(true);
    return st;
  }
  bl.GuardMaps();
  eng->looping_ = std::jthread([e = eng.get()] { e->LoopingWorker(); });
  if (base.AutoSave) {
    eng->autoSave_ = std::jthread([e = eng.get(), age, period](std::stop_token st) {
      CheckOlderForSave(st, e->blockList, age, period);
    });
  }
  base.SetDb(std::move(eng));
  return {};
}

// ---- Velkorn lifetime ----

Velkorn::Velkorn()
    : blocks_(std::make_unique<BlocksT>()),
      retention_(std::make_unique<LoopingQueueT>()),
      blockList(*blocks_),
      chLooping(*retention_) {}

Velkorn::~Velkorn() { StopWorkers(); }

void Velkorn::StopWorkers() {
  if (autoSave_.joinable()) {
    autoSave_.request_stop();
    autoSave_.join();
  }
  {
    std::lock_guard base(blockList.WriteLock());
    chLooping.Close();
  }
  if (looping_.joinable()) looping_.join();
}

Status Velkorn::Close() {
  std::lock_guard once(close_mx_);
  if (closed_.load()) return {};
  StopWorkers();
  std::lock_guard base(blockList.WriteLock());
  closed_.store(true);
  Status st = blockList.Close();
  if (st) {
    if (::unlink((path + ".lock").c_str()) != 0) {
      LOG_ERROR(base_fs::SysError("remove", path + ".lock", errno).Message());
    }
  } else {
    // The index or some blocks did not reach the files: the marker stays, so the next open
    // takes the broken-base path instead of trusting them.
    LOG_ERROR("close base " + path + ": " + st.error().Message());
  }
  LOG_INFO("base " + path + " closed");
  return st;
}

}  // namespace korvald::velkorn
