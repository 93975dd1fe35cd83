// The server's settings: the record of the configuration file "config.db.json" and the paths of
// the running process, held in the process-wide `Cfg`.
//
// File format (JSON, written by Save, read by NewOptions in config_file.h; the key list and
// encoding rules are in cfg_json.h):
//   port, address, tryConnect, db_path, cpu, read_cache_size, baseAutoRepair,
//   web_client_api {enable, port, address, timeout}, looping {type, lt}, hot_start
// A key missing from the file leaves its field at zero, empty or false.
//
// Thread-safety: CfgT holds the configuration lock. A change is checked before the lock is taken
// and stored under one hold of it (Apply, the setters); Update runs a caller's change under it; the
// getters return copies taken under it, so a text or duration is never seen half-written.
// CfgValuesT itself is a plain value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velkorn/Config/looping.h"
#include "cust_error/error.h"

namespace korvald::base_fs {
class Env;
}

namespace korvald::config {

struct WebClientApiT {
  bool Enable = false;  // "enable": reported only; the HTTP server starts whatever its value
  int64_t Port = 0;     // "port": HTTP port, 0 meaning 7779
  std::string Address;  // "address": HTTP host, empty meaning the top-level Address
  std::string Timeout;  // "timeout": query time-out text; "1m" when the file has none
  std::chrono::nanoseconds DTimeout{0};  // Timeout parsed: the time-out of every range read

  bool operator==(const WebClientApiT&) const = default;
};

// The shortest query time-out the setters take: below it every range read would end at once.
inline constexpr std::chrono::nanoseconds kMinQueryTimeout = std::chrono::seconds(1);

// The web_client_api keys that a web property command gives (the others are not changed).
struct WebClientApiKeysT {
  std::optional<bool> Enable;
  std::optional<std::string> Address;
  std::optional<int64_t> Port;
  std::optional<std::string> Timeout;
};

struct CfgValuesT {
  int64_t Port = 0;             // "port": TCP port, 0 meaning 7777
  std::string Address;          // "address": TCP host, empty meaning every interface
  int64_t TryConnect = 0;       // "tryConnect": failed logins before a connection is closed
  std::string DbPath;           // "db_path": default folder of new bases
  int64_t CPU = 0;              // "cpu": threads that run the server's tasks (thread_count.h)
  int64_t ReadCacheSize = 0;    // "read_cache_size": blocks per base read cache, 0 meaning 100
  bool BaseAutoRepair = false;  // "baseAutoRepair"
  WebClientApiT WebClientApi;   // "web_client_api"
  LoopingT Looping;             // "looping": retention of last resort
  std::string configPath;       // the file the record was read from; Save writes there
  std::string RunPath;          // absolute folder of the program file
  std::string AppPath;          // absolute path of the main folder
  bool HotStart = false;        // "hot_start": kept and written back, read by nobody

  bool operator==(const CfgValuesT&) const = default;
};

// A change of one or more settings. Each value is checked as it is added (setting_checks.h),
// and CfgT::Apply stores the change whole, under one hold of the configuration lock: a change
// that a refused value ends is never applied, so it leaves every setting as it was.
class SettingsChangeT {
 public:
  cust_error::Status CPU(int64_t cpu);
  cust_error::Status Address(std::string_view address);
  cust_error::Status Port(int64_t port);
  cust_error::Status DbPath(std::string_view path);
  void BaseAutoRepair(bool on);
  // Stored clamped to 100..1000.
  cust_error::Status ReadCacheSize(int64_t size);
  cust_error::Status Looping(uint8_t type, std::string_view lt);
  // The whole section, checked in the order port, address, time-out.
  cust_error::Status WebClientApi(bool enable, int64_t port, std::string_view address,
                                  std::string_view timeout);
  // The keys given, each checked as in WebClientApi.
  cust_error::Status WebClientApiKeys(const WebClientApiKeysT& keys);

 private:
  friend class CfgT;
  std::vector<std::function<void(CfgValuesT&)>> edits_;
  bool cpu_ = false;  // the change sets cpu: Apply applies the thread count
};

class CfgT {
 public:
  CfgT() { Mirror(); }
  explicit CfgT(CfgValuesT values) : v_(std::move(values)) { Mirror(); }
  CfgT(const CfgT&) = delete;
  CfgT& operator=(const CfgT&) = delete;

  // A copy of the whole record.
  CfgValuesT Get() const;
  // Replaces the whole record (the load at start-up).
  void Reset(CfgValuesT values);

  // Runs fn on the record under the configuration lock and returns what it returns. For writers
  // that store keys without the setters' checks (the entry point's overrides, the web property
  // command's web_client_api keys). fn must not call back into this object.
  template <typename F>
  auto Update(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    const MirrorOnExit mirror{*this};
    return fn(v_);
  }

  // Copies of single settings.
  int64_t Port() const;
  std::string Address() const;
  int64_t TryConnect() const;
  std::string DbPath() const;
  int64_t CPU() const;
  int64_t ReadCacheSize() const;
  bool BaseAutoRepair() const;
  WebClientApiT WebClientApi() const;
  // Read without the configuration lock (every read asks for it).
  std::chrono::nanoseconds DTimeout() const {
    return std::chrono::nanoseconds(dtimeout_.load(std::memory_order_relaxed));
  }
  LoopingT Looping() const;
  std::string ConfigPath() const;
  std::string RunPath() const;
  std::string AppPath() const;
  bool HotStart() const;

  // Stores a checked change whole (SettingsChangeT); a change that sets cpu applies the thread
  // count (thread_count.h): a count above the running one adds threads at once; a lower one, or
  // 0 (all cores), takes effect at the next start, since running threads are never taken away.
  void Apply(const SettingsChangeT& change);

  // Setters: a change of one setting (SettingsChangeT), stored only when its check passes.
  cust_error::Status SetCPU(int64_t cpu);
  cust_error::Status SetAddress(std::string_view address);
  cust_error::Status SetPort(int64_t port);
  cust_error::Status SetDbPath(std::string_view path);
  void SetBaseAutoRepair(bool on);
  cust_error::Status SetReadCacheSize(int64_t size);
  cust_error::Status SetLooping(uint8_t type, std::string_view lt);
  cust_error::Status SetWebClientApi(bool enable, int64_t port, std::string_view address,
                                     std::string_view timeout);
  cust_error::Status SetWebClientApiKeys(const WebClientApiKeysT& keys);

  // Writes the record to configPath: encoded under the lock, written to a temporary file in the
  // same folder (".<name>.tmp", mode 0644), synced and renamed over the file. On any failure the
  // old file stays whole; the failure is logged as an error and returned (a folder that cannot be
  // synced after the rename is only logged: the new file is in place). Concurrent saves are
  // written in the order in which they were encoded.
  cust_error::Status Save() const;
  // Save for a change that took the record from `before` to `after`: when the save fails, every
  // setting that the change made and nobody has changed since goes back to its value in
  // `before`, so that a change that is not in the file is not in force either; the failure is
  // returned.
  cust_error::Status SaveOrRevert(const CfgValuesT& before, const CfgValuesT& after);

  // The file layer of Save (nullptr: the operating system's); tests make its steps fail.
  void TEST_SetEnv(base_fs::Env* env) { env_ = env; }

 private:
  cust_error::Status SaveLocked() const;  // REQUIRES: save_mu_ held
  // The copies of settings read without the lock, taken again after a change. REQUIRES: mu_.
  void Mirror() { dtimeout_.store(v_.WebClientApi.DTimeout.count(), std::memory_order_relaxed); }
  struct MirrorOnExit {
    CfgT& cfg;
    ~MirrorOnExit() { cfg.Mirror(); }
  };

  mutable std::mutex save_mu_;        // taken before mu_; serialises whole saves
  mutable std::mutex mu_;             // the configuration lock
  CfgValuesT v_;                      // guarded by mu_
  std::atomic<int64_t> dtimeout_{0};  // v_.WebClientApi.DTimeout in nanoseconds (Mirror)
  base_fs::Env* env_ = nullptr;       // set by tests before use
};

// The process-wide configuration, filled by NewOptions at start-up.
extern CfgT Cfg;

// The number of threads the machine runs at once (at least 1): the largest `cpu` a setter takes.
unsigned HardwareThreads();

// The setters' address check: empty, or an IPv4 or IPv6 address text (no zone, no brackets).
bool IsIpAddressOrEmpty(std::string_view address);

}  // namespace korvald::config
