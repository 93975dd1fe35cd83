#include "Velkorn/Config/cfg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "Velkorn/Config/cfg_json.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Config/thread_count.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "Velkorn/logger/logger.h"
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

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes data to a fresh file beside path and renames it over path.
Status ReplaceFile(const std::string& path, const std::string& data) {
  namespace fs = std::filesystem;
  if (path.empty()) return Fail(Error::Io("save: the configuration was read from no file"));
  fs::path target(path);
  fs::path dir = target.parent_path();
  std::string tmpl = (dir.empty() ? fs::path(".") : dir).string() + "/." +
                     target.filename().string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::Io(OsError("open", tmpl, errno)));
  auto fail = [&](const char* op) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(Error::Io(OsError(op, tmpl, err)));
  };
  if (::fchmod(fd, DefaultConfig.FileMode) != 0) return fail("chmod");
  if (!WriteAll(fd, data)) return fail("write");
  if (::fsync(fd) != 0) return fail("sync");
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close");
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(Error::Io(OsError("rename", path, err)));
  }
  // Make the rename itself durable.
  std::string dir_name = dir.empty() ? "." : dir.string();
  int dfd = ::open(dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(Error::Io(OsError("open", dir_name, errno)));
  rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return Fail(Error::Io(OsError("sync", dir_name, err)));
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
KORVALD_CFG_GETTER(std::chrono::nanoseconds, DTimeout, v_.WebClientApi.DTimeout)
KORVALD_CFG_GETTER(LoopingT, Looping, v_.Looping)
KORVALD_CFG_GETTER(std::string, ConfigPath, v_.configPath)
KORVALD_CFG_GETTER(std::string, RunPath, v_.RunPath)
KORVALD_CFG_GETTER(std::string, AppPath, v_.AppPath)
KORVALD_CFG_GETTER(bool, HotStart, v_.HotStart)
#undef KORVALD_CFG_GETTER

void CfgT::SetCPU(int64_t cpu) {
  std::lock_guard<std::mutex> lock(mu_);
  ApplyThreadCount(cpu);
  v_.CPU = cpu;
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

void CfgT::SetReadCacheSize(int64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  v_.ReadCacheSize = size < 100 ? 100 : size > 1000 ? 1000 : size;
}

Status CfgT::SetLooping(uint8_t type, std::string_view lt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (type > kLoopTypeMax) return Fail(cust_error::IncorrectPropLoopingType);
  std::chrono::nanoseconds life{0};
  if (type != LoopInherit) {
    auto parsed = util::ParseDuration(lt);
    if (!parsed) return Fail(cust_error::IncorrectPropLoopingDuration);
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
  if (static_cast<uint64_t>(port) > 65535) return Fail(cust_error::IncorrectPropIpPort);
  v_.WebClientApi.Port = port;
  if (!IsIpAddressOrEmpty(address)) return Fail(cust_error::IncorrectPropIpAddres);
  v_.WebClientApi.Address = std::string(address);
  v_.WebClientApi.Enable = enable;
  auto parsed = util::ParseDuration(timeout);
  if (!parsed) return Fail(parsed.error());
  v_.WebClientApi.Timeout = std::string(timeout);
  v_.WebClientApi.DTimeout = *parsed;
  return {};
}

Status CfgT::Save() const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::string encoded;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    encoded = EncodeConfig(v_);
    path = v_.configPath;
  }
  auto st = ReplaceFile(path, encoded);
  if (!st) LOG_ERROR(st.error().Message());
  return st;
}

}  // namespace korvald::config
