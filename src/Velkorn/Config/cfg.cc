/*
 * Holds the process-wide configuration record behind its lock and writes it to its file. Getters
 * copy fields under mu_. A SettingsChangeT gathers closures, each pushed only after its value
 * passes its check, and Apply runs them in order under one hold of mu_, then refreshes the
 * lock-free time-out copy through MirrorOnExit. The Set* methods are one-setting changes. Save
 * takes save_mu_ for the whole write and mu_ only to encode; SaveOrRevert undoes a change whose
 * save fails. When both locks are held, save_mu_ is taken first.
 */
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
#include "Velkorn/Config/setting_checks.h"
#include "Velkorn/Config/thread_count.h"
#include "Velkorn/logger/logger.h"
#include "base_fs/file.h"
#include "cust_error/catalogue.h"

namespace korvald::config {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

// Built with default values; its constructor mirrors the zero time-out, so DTimeout reads 0 until
// the record is loaded.
CfgT Cfg;

namespace {

// The OS error text as the rest of the server writes errors: lower-case first letter.
std::string OsError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Only an ASCII capital is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return op + " " + path + ": " + reason;
}

// Writes data to a temporary file beside path (".<name>.tmp"; saves are serialised, and one left
// by a crash is written over) and renames it over path.
Status ReplaceFile(base_fs::Env& env, const std::string& path, const std::string& data) {
  namespace fs = std::filesystem;
  // An empty configPath means the record did not come from a file, so there is nowhere to write.
  if (path.empty()) return Fail(Error::Io("save: the configuration was read from no file"));
  const fs::path target(path);
  // "config.db.json" has no parent, so tmp is "./.config.db.json.tmp"; "/etc/k/config.db.json"
  // gives "/etc/k/.config.db.json.tmp". Keeping tmp in the same folder lets the rename replace the
  // file in one step.
  const std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  const std::string tmp = dir + "/." + target.filename().string() + ".tmp";
  auto opened = env.Open(tmp, base_fs::Env::Mode::kReadWriteCreate);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<base_fs::File> f = std::move(*opened);
  // Every failure after the open closes the temp file if it is still open and removes it; the
  // target file is not touched until the rename.
  auto fail = [&](const Error& e) {
    if (f) (void)f->Close();
    (void)env.Remove(tmp);
    return Fail(e);
  };
  // The mode is the configuration's own, whatever the process's umask.
  if (::chmod(tmp.c_str(), DefaultConfig.FileMode) != 0) {
    return fail(Error::Io(OsError("chmod", tmp, errno)));
  }
  // A temp file left by a crash may be longer than data, so it is emptied before writing.
  if (auto st = f->Truncate(0); !st) return fail(st.error());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (auto st = f->WriteAt(bytes, 0); !st) return fail(st.error());
  // The bytes reach the disk before the rename, so the renamed file is never a partly written one.
  if (auto st = f->Sync(); !st) return fail(st.error());
  auto closed = f->Close();
  // The handle is dropped before the close result is checked, so fail does not close it a second
  // time.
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
  // An in6_addr is large enough for the output of either address family, so one buffer serves both
  // tries.
  in6_addr buf;
  // inet_pton returns 1 only for a complete address text, so a port, brackets or a zone suffix
  // make both tries fail.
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
  // Mirror runs after the swap so that DTimeout follows the new record.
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

Status SettingsChangeT::CPU(int64_t cpu) {
  // A refused value returns before anything is pushed: edits already in the change stay, and this
  // one is simply not added.
  if (auto st = CheckCPU(cpu); !st) return st;
  edits_.push_back([cpu](CfgValuesT& v) { v.CPU = cpu; });
  // Marks the change so that Apply also applies the thread count, which a plain field write would
  // not do.
  cpu_ = true;
  return {};
}

Status SettingsChangeT::Address(std::string_view address) {
  if (auto st = CheckAddress(address); !st) return st;
  edits_.push_back([a = std::string(address)](CfgValuesT& v) { v.Address = a; });
  return {};
}

Status SettingsChangeT::Port(int64_t port) {
  if (auto st = CheckPort(port); !st) return st;
  edits_.push_back([port](CfgValuesT& v) { v.Port = port; });
  return {};
}

Status SettingsChangeT::DbPath(std::string_view path) {
  if (auto st = CheckDbPath(path); !st) return st;
  edits_.push_back([p = std::string(path)](CfgValuesT& v) { v.DbPath = p; });
  return {};
}

void SettingsChangeT::BaseAutoRepair(bool on) {
  edits_.push_back([on](CfgValuesT& v) { v.BaseAutoRepair = on; });
}

Status SettingsChangeT::ReadCacheSize(int64_t size) {
  if (auto st = CheckReadCacheSize(size); !st) return st;
  // The clamp is taken when the change is built, so the closure stores the clamped number, not the
  // one given.
  edits_.push_back([n = ClampReadCacheSize(size)](CfgValuesT& v) { v.ReadCacheSize = n; });
  return {};
}

Status SettingsChangeT::Looping(uint8_t type, std::string_view lt) {
  auto looping = CheckLooping(type, lt);
  if (!looping) return Fail(looping.error());
  edits_.push_back([l = std::move(*looping)](CfgValuesT& v) { v.Looping = l; });
  return {};
}

Status SettingsChangeT::WebClientApi(bool enable, int64_t port, std::string_view address,
                                     std::string_view timeout) {
  WebClientApiKeysT keys;
  keys.Enable = enable;
  keys.Port = port;
  keys.Address = std::string(address);
  keys.Timeout = std::string(timeout);
  // Every key is filled in, so the whole section is replaced through the same checks as a partial
  // change.
  return WebClientApiKeys(keys);
}

Status SettingsChangeT::WebClientApiKeys(const WebClientApiKeysT& keys) {
  // Checks run in the order port, address, time-out; the first failure returns and no edit is
  // pushed.
  if (keys.Port) {
    if (auto st = CheckPort(*keys.Port); !st) return st;
  }
  if (keys.Address) {
    if (auto st = CheckAddress(*keys.Address); !st) return st;
  }
  std::optional<std::chrono::nanoseconds> timeout;
  if (keys.Timeout) {
    auto parsed = CheckTimeout(*keys.Timeout);
    if (!parsed) return Fail(parsed.error());
    timeout = *parsed;
  }
  // Keys are captured by value, and only the keys given are written; the time-out text and its
  // parsed duration are written together so that they stay in step.
  edits_.push_back([keys, timeout](CfgValuesT& v) {
    WebClientApiT& w = v.WebClientApi;
    if (keys.Enable) w.Enable = *keys.Enable;
    if (keys.Address) w.Address = *keys.Address;
    if (keys.Port) w.Port = *keys.Port;
    if (timeout) {
      w.Timeout = *keys.Timeout;
      w.DTimeout = *timeout;
    }
  });
  return {};
}

void CfgT::Apply(const SettingsChangeT& change) {
  std::lock_guard<std::mutex> lock(mu_);
  // Declared after the lock, so its destructor refreshes dtimeout_ after the edits and the thread
  // count, while mu_ is still held.
  const MirrorOnExit mirror{*this};
  // Edits run in the order they were added, so a later edit of the same setting wins.
  for (const auto& edit : change.edits_) edit(v_);
  if (change.cpu_) ApplyThreadCount(v_.CPU);
}

// Each setter is a change of its one setting.
#define KORVALD_CFG_SETTER(name, params, args)      \
  Status CfgT::Set##name params {                   \
    SettingsChangeT change;                         \
    if (auto st = change.name args; !st) return st; \
    Apply(change);                                  \
    return {};                                      \
  }
// Each Set method builds a change of one setting; a failed check returns before Apply, so nothing
// is stored.
KORVALD_CFG_SETTER(CPU, (int64_t cpu), (cpu))
KORVALD_CFG_SETTER(Address, (std::string_view address), (address))
KORVALD_CFG_SETTER(Port, (int64_t port), (port))
KORVALD_CFG_SETTER(DbPath, (std::string_view path), (path))
KORVALD_CFG_SETTER(ReadCacheSize, (int64_t size), (size))
KORVALD_CFG_SETTER(Looping, (uint8_t type, std::string_view lt), (type, lt))
KORVALD_CFG_SETTER(WebClientApi,
                   (bool enable, int64_t port, std::string_view address, std::string_view timeout),
                   (enable, port, address, timeout))
KORVALD_CFG_SETTER(WebClientApiKeys, (const WebClientApiKeysT& keys), (keys))
#undef KORVALD_CFG_SETTER

void CfgT::SetBaseAutoRepair(bool on) {
  SettingsChangeT change;
  // This setting has no check, so the change is always applied.
  change.BaseAutoRepair(on);
  Apply(change);
}

// hardware_concurrency may return 0 when the count is unknown; max turns that into 1.
unsigned HardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

Status CfgT::Save() const {
  // Holding save_mu_ for the whole write keeps two saves from interleaving, so the file ends with
  // the last one encoded.
  std::lock_guard<std::mutex> save_lock(save_mu_);
  return SaveLocked();
}

Status CfgT::SaveLocked() const {
  std::string encoded;
  std::string path;
  {
    // Only the encoding and the path are taken under mu_; the file work runs without it, so
    // getters and setters are not blocked by disk writes.
    std::lock_guard<std::mutex> lock(mu_);
    encoded = EncodeConfig(v_);
    path = v_.configPath;
  }
  // With no test layer set, the operating system's file layer is used.
  auto st = ReplaceFile(env_ ? *env_ : *base_fs::Env::Default(), path, encoded);
  if (!st) LOG_ERROR(st.error().Message());
  return st;
}

Status CfgT::SaveOrRevert(const CfgValuesT& before, const CfgValuesT& after) {
  // Same order as Save, save_mu_ then mu_, so the two cannot deadlock.
  std::lock_guard<std::mutex> save_lock(save_mu_);
  auto st = SaveLocked();
  if (st) return st;
  std::lock_guard<std::mutex> lock(mu_);
  const MirrorOnExit mirror{*this};
  // Each setting the change made, and nobody has changed since, goes back to what it was.
  auto revert = [](auto& now, const auto& was, const auto& changed) {
    // For example, with before.Port 7777 and after.Port 8000: a current 8000 goes back to 7777, a
    // current 9000 set by another writer stays, and a change that left Port at 7777 touches
    // nothing.
    if (now == changed && changed != was) now = was;
  };
  // The thread count is applied again only when the revert actually changed cpu.
  const int64_t cpu = v_.CPU;
  revert(v_.Port, before.Port, after.Port);
  revert(v_.Address, before.Address, after.Address);
  // TryConnect and HotStart have no setters, but an Update call may have changed them, so they are
  // reverted like the rest.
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
