#include "Velkorn/Config/cfg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "Velkorn/Config/cfg_json.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Config/thread_count.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "Velkorn/logger/logger.h"
#include "base_fs/file.h"
#include "cust_error/catalogue.h"

namespace korvald::config {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

CfgT Cfg;

namespace {

// The OS error text as the rest of the server writes errors: lower-case first letter.
std::string OsError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return op + " " + path + ": " + reason;
}

// Writes data to a temporary file beside path (".<name>.tmp"; saves are serialised, and one left
// by a crash is written over) and renames it over path.
Status ReplaceFile(base_fs::Env& env, const std::string& path, const std::string& data) {
  namespace fs = std::filesystem;
  if (path.empty()) return Fail(Error::Io("save: the configuration was read from no file"));
  const fs::path target(path);
  const std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  const std::string tmp = dir + "/." + target.filename().string() + ".tmp";
  auto opened = env.Open(tmp, base_fs::Env::Mode::kReadWriteCreate);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<base_fs::File> f = std::move(*opened);
  auto fail = [&](const Error& e) {
    if (f) (void)f->Close();
    (void)env.Remove(tmp);
    return Fail(e);
  };
  // The mode is the configuration's own, whatever the process's umask.
  if (::chmod(tmp.c_str(), DefaultConfig.FileMode) != 0) {
    return fail(Error::Io(OsError("chmod", tmp, errno)));
  }
  if (auto st = f->Truncate(0); !st) return fail(st.error());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (auto st = f->WriteAt(bytes, 0); !st) return fail(st.error());
  if (auto st = f->Sync(); !st) return fail(st.error());
  auto closed = f->Close();
  f.reset();
  if (!closed) return fail(closed.error());
  if (auto st = env.Rename(tmp, path); !st) return fail(st.error());
  // The file is in place now, and is what the next start reads: a folder that cannot be synced
  // only leaves the rename less durable, which is logged.
  if (auto st = env.SyncDir(dir); !st) LOG_WARNING(st.error().Message());
  return {};
}

}  // namespace

bool IsIpAddressOrEmpty(std::string_view address) {
  if (address.empty()) return true;
  std::string text(address);
  in6_addr buf;
  return ::inet_pton(AF_INET, text.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

CfgValuesT CfgT::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return v_;
}

void CfgT::Reset(CfgValuesT values) {
  std::lock_guard<std::mutex> lock(mu_);
  v_ = std::move(values);
  Mirror();
}

#define KORVALD_CFG_GETTER(type, name, expr) \
  type CfgT::name() const {                  \
    std::lock_guard<std::mutex> lock(mu_);   \
    return expr;                             \
  }
KORVALD_CFG_GETTER(int64_t, Port, v_.Port)
KORVALD_CFG_GETTER(std::string, Address, v_.Address)
KORVALD_CFG_GETTER(int64_t, TryConnect, v_.TryConnect)
KORVALD_CFG_GETTER(std::string, DbPath, v_.DbPath)
KORVALD_CFG_GETTER(int64_t, CPU, v_.CPU)
KORVALD_CFG_GETTER(int64_t, ReadCacheSize, v_.ReadCacheSize)
KORVALD_CFG_GETTER(bool, BaseAutoRepair, v_.BaseAutoRepair)
KORVALD_CFG_GETTER(WebClientApiT, WebClientApi, v_.WebClientApi)
KORVALD_CFG_GETTER(LoopingT, Looping, v_.Looping)
KORVALD_CFG_GETTER(std::string, ConfigPath, v_.configPath)
KORVALD_CFG_GETTER(std::string, RunPath, v_.RunPath)
KORVALD_CFG_GETTER(std::string, AppPath, v_.AppPath)
KORVALD_CFG_GETTER(bool, HotStart, v_.HotStart)
#undef KORVALD_CFG_GETTER

Status CfgT::SetCPU(int64_t cpu) {
  if (cpu < 0 || cpu > static_cast<int64_t>(HardwareThreads())) {
    return Fail(cust_error::IncorrectPropCPU);
  }
  std::lock_guard<std::mutex> lock(mu_);
  ApplyThreadCount(cpu);
  v_.CPU = cpu;
  return {};
}

Status CfgT::SetAddress(std::string_view address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!IsIpAddressOrEmpty(address)) return Fail(cust_error::IncorrectPropIpAddres);
  v_.Address = std::string(address);
  return {};
}

Status CfgT::SetPort(int64_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  if (static_cast<uint64_t>(port) > 65535) return Fail(cust_error::IncorrectPropIpPort);
  v_.Port = port;
  return {};
}

Status CfgT::SetDbPath(std::string_view path) {
  // New bases are made below db_path: the server's own folders and the system's are refused.
  if (!path_validator::ValidPath(path) ||
      path_validator::InMainReservedFolder(path, std::filesystem::path(MainPath))) {
    return Fail(cust_error::IncorrectPropDbPath);
  }
  std::lock_guard<std::mutex> lock(mu_);
  v_.DbPath = std::string(path);
  return {};
}

void CfgT::SetBaseAutoRepair(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  v_.BaseAutoRepair = on;
}

Status CfgT::SetReadCacheSize(int64_t size) {
  if (size < 0) return Fail(cust_error::IncorrectPropReadCacheSize);
  std::lock_guard<std::mutex> lock(mu_);
  v_.ReadCacheSize = size < 100 ? 100 : size > 1000 ? 1000 : size;
  return {};
}

Status CfgT::SetLooping(uint8_t type, std::string_view lt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (type > kLoopTypeMax) return Fail(cust_error::IncorrectPropLoopingType);
  std::chrono::nanoseconds life{0};
  if (type != LoopInherit) {
    auto parsed = util::ParseDuration(lt);
    if (!parsed) return Fail(cust_error::IncorrectPropLoopingDuration);
    // Retention by age with a life time of no length is no setting the engine can act on (it
    // keeps everything): refused rather than acked as if it were in force.
    if (type == LoopDuration && parsed->count() <= 0) {
      return Fail(cust_error::IncorrectPropLoopingDuration);
    }
    life = *parsed;
  }
  v_.Looping.Type = type;
  v_.Looping.Lt = std::string(lt);
  v_.Looping.LifeTime = life;
  return {};
}

Status CfgT::SetWebClientApi(bool enable, int64_t port, std::string_view address,
                             std::string_view timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  const MirrorOnExit mirror{*this};
  if (static_cast<uint64_t>(port) > 65535) return Fail(cust_error::IncorrectPropIpPort);
  v_.WebClientApi.Port = port;
  if (!IsIpAddressOrEmpty(address)) return Fail(cust_error::IncorrectPropIpAddres);
  v_.WebClientApi.Address = std::string(address);
  v_.WebClientApi.Enable = enable;
  return StoreTimeoutLocked(timeout);
}

Status CfgT::SetWebClientApiKeys(const WebClientApiKeysT& keys) {
  if (keys.Port && static_cast<uint64_t>(*keys.Port) > 65535) {
    return Fail(cust_error::IncorrectPropIpPort);
  }
  std::lock_guard<std::mutex> lock(mu_);
  const MirrorOnExit mirror{*this};
  if (keys.Enable) v_.WebClientApi.Enable = *keys.Enable;
  if (keys.Address) v_.WebClientApi.Address = *keys.Address;
  if (keys.Port) v_.WebClientApi.Port = *keys.Port;
  if (keys.Timeout) return StoreTimeoutLocked(*keys.Timeout);
  return {};
}

Status CfgT::StoreTimeoutLocked(std::string_view timeout) {
  auto parsed = util::ParseDuration(timeout);
  if (!parsed) return Fail(parsed.error());
  if (*parsed < kMinQueryTimeout) {
    return Fail(Error::InvalidArgument("invalid timeout value " + std::string(timeout) +
                                       ": the query time-out is at least 1s"));
  }
  v_.WebClientApi.Timeout = std::string(timeout);
  v_.WebClientApi.DTimeout = *parsed;
  return {};
}

unsigned HardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

Status CfgT::Save() const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  return SaveLocked();
}

Status CfgT::SaveLocked() const {
  std::string encoded;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    encoded = EncodeConfig(v_);
    path = v_.configPath;
  }
  auto st = ReplaceFile(env_ ? *env_ : *base_fs::Env::Default(), path, encoded);
  if (!st) LOG_ERROR(st.error().Message());
  return st;
}

Status CfgT::SaveOrRevert(const CfgValuesT& before, const CfgValuesT& after) {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  auto st = SaveLocked();
  if (st) return st;
  std::lock_guard<std::mutex> lock(mu_);
  const MirrorOnExit mirror{*this};
  // Each setting the change made, and nobody has changed since, goes back to what it was.
  auto revert = [](auto& now, const auto& was, const auto& changed) {
    if (now == changed && changed != was) now = was;
  };
  const int64_t cpu = v_.CPU;
  revert(v_.Port, before.Port, after.Port);
  revert(v_.Address, before.Address, after.Address);
  revert(v_.TryConnect, before.TryConnect, after.TryConnect);
  revert(v_.DbPath, before.DbPath, after.DbPath);
  revert(v_.CPU, before.CPU, after.CPU);
  revert(v_.ReadCacheSize, before.ReadCacheSize, after.ReadCacheSize);
  revert(v_.BaseAutoRepair, before.BaseAutoRepair, after.BaseAutoRepair);
  revert(v_.WebClientApi, before.WebClientApi, after.WebClientApi);
  revert(v_.Looping, before.Looping, after.Looping);
  revert(v_.HotStart, before.HotStart, after.HotStart);
  if (v_.CPU != cpu) ApplyThreadCount(v_.CPU);
  return st;
}

}  // namespace korvald::config
