/*
 * Holds one check per setting, shared by the property setters and the start-up load, and
 * CheckFile, which runs them over a loaded record in a fixed order. Each check returns a catalogue
 * error. CheckFile turns the first failure into one line naming the key, its value and what is
 * allowed. It also writes back what the checks derive: the clamped cache size, the parsed time-out
 * and the looping life time.
 */
#include "Velkorn/Config/setting_checks.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "cust_error/catalogue.h"

namespace korvald::config {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

Status CheckPort(int64_t port) {
  if (port < 0 || port > 65535) return Fail(cust_error::IncorrectPropIpPort);
  return {};
}

Status CheckAddress(std::string_view address) {
  if (!IsIpAddressOrEmpty(address)) return Fail(cust_error::IncorrectPropIpAddres);
  return {};
}

Status CheckDbPath(std::string_view path) {
  // None: new bases are made in the main folder, which the start has checked.
  if (path.empty()) return {};
  // New bases are made below db_path: the server's own folders and the system's are refused.
  if (!path_validator::ValidPath(path) ||
      path_validator::InMainReservedFolder(path, std::filesystem::path(MainPath))) {
    return Fail(cust_error::IncorrectPropDbPath);
  }
  return {};
}

Status CheckCPU(int64_t cpu) {
  // The upper bound follows the machine: with 8 hardware threads, 8 passes and 9 fails.
  if (cpu < 0 || cpu > static_cast<int64_t>(HardwareThreads())) {
    return Fail(cust_error::IncorrectPropCPU);
  }
  return {};
}

Status CheckReadCacheSize(int64_t size) {
  if (size < 0) return Fail(cust_error::IncorrectPropReadCacheSize);
  return {};
}

// Example: 50 becomes 100, 500 stays 500 and 5000 becomes 1000; 0 would also become 100, which is
// why CheckFile skips it.
int64_t ClampReadCacheSize(int64_t size) { return size < 100 ? 100 : size > 1000 ? 1000 : size; }

cust_error::Result<LoopingT> CheckLooping(uint8_t type, std::string_view lt) {
  if (type > kLoopTypeMax) return Fail(cust_error::IncorrectPropLoopingType);
  LoopingT out{type, std::string(lt), std::chrono::nanoseconds(0)};
  // Inherit keeps the text as given without parsing it, and its life time stays 0.
  if (type == LoopInherit) return out;
  // Keeping everything needs no life time: the file the server ships holds type 1 with "".
  if (lt.empty() && type != LoopDuration) return out;
  // From here the text is parsed: for type 2 always, for types 1 and 3 only when it is not empty.
  // A "30d" with type 1 stores its life time even though that type keeps everything.
  auto parsed = util::ParseDuration(lt);
  if (!parsed) return Fail(cust_error::IncorrectPropLoopingDuration);
  // Retention by age with a life time of no length is no setting the engine can act on (it
  // keeps everything): refused rather than taken as if it were in force.
  if (type == LoopDuration && parsed->count() <= 0) {
    return Fail(cust_error::IncorrectPropLoopingDuration);
  }
  out.LifeTime = *parsed;
  return out;
}

cust_error::Result<std::chrono::nanoseconds> CheckTimeout(std::string_view timeout) {
  auto parsed = util::ParseDuration(timeout);
  // The parser's own error is passed on unchanged.
  if (!parsed) return Fail(parsed.error());
  // Below it every range read would end at once with its deadline.
  if (*parsed < kMinQueryTimeout) {
    return Fail(Error::InvalidArgument("invalid timeout value " + std::string(timeout) +
                                       ": the query time-out is at least 1s"));
  }
  return *parsed;
}

namespace {

std::string Quoted(std::string_view text) {
  // Values are quoted as JSON strings, so a line break or quote in them cannot split the one-line
  // message; invalid UTF-8 becomes U+FFFD.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error Refused(std::string_view key, const std::string& value, std::string_view file,
              const std::string& allowed) {
  return Error::InvalidArgument(std::string(key) + " " + value + " in the configuration file " +
                                std::string(file) + ": allowed " + allowed);
}

}  // namespace

Status CheckFile(CfgValuesT& c, std::string_view file) {
  auto refuse = [file](std::string_view key, const std::string& value, const std::string& allowed) {
    return Status(Fail(Refused(key, value, file, allowed)));
  };
  const std::string kAddress = "\"\" or an IPv4 or IPv6 address, such as \"127.0.0.1\" or \"::\"";
  const std::string kPort = "0 to 65535";
  // Port 70000 gives: port 70000 in the configuration file config.db.json: allowed 0 to 65535 (0:
  // 7777).
  if (!CheckPort(c.Port)) return refuse("port", std::to_string(c.Port), kPort + " (0: 7777)");
  if (!CheckAddress(c.Address)) return refuse("address", Quoted(c.Address), kAddress);
  if (!CheckDbPath(c.DbPath)) {
    return refuse("db_path", Quoted(c.DbPath),
                  "a folder outside the system's reserved folders and outside cfg/, log/ and "
                  "client/ of the main folder");
  }
  if (!CheckCPU(c.CPU)) {
    return refuse("cpu", std::to_string(c.CPU),
                  "0 (all cores) to " + std::to_string(HardwareThreads()) +
                      " (this machine's hardware threads)");
  }
  if (!CheckReadCacheSize(c.ReadCacheSize)) {
    return refuse("read_cache_size", std::to_string(c.ReadCacheSize),
                  "0 or more (0 to 100 is taken as 100, above 1000 as 1000)");
  }
  // Clamped only after the sign check has passed; a 0 is left as 0, unlike a setter's clamp.
  if (c.ReadCacheSize != 0) c.ReadCacheSize = ClampReadCacheSize(c.ReadCacheSize);
  if (!CheckPort(c.WebClientApi.Port)) {
    return refuse("web_client_api.port", std::to_string(c.WebClientApi.Port), kPort + " (0: 7779)");
  }
  if (!CheckAddress(c.WebClientApi.Address)) {
    return refuse("web_client_api.address", Quoted(c.WebClientApi.Address), kAddress);
  }
  auto timeout = CheckTimeout(c.WebClientApi.Timeout);
  if (!timeout) {
    return refuse("web_client_api.timeout", Quoted(c.WebClientApi.Timeout),
                  "a duration of at least 1s, such as \"1m\"");
  }
  // DTimeout is filled only once the text has passed, so a refused time-out leaves it untouched.
  c.WebClientApi.DTimeout = *timeout;
  auto looping = CheckLooping(c.Looping.Type, c.Looping.Lt);
  // A type error is told apart from a life-time error so that each names its own key.
  if (!looping && looping.error().Is(cust_error::IncorrectPropLoopingType)) {
    return refuse("looping.type", std::to_string(c.Looping.Type),
                  "0 (inherit), 1 (keep everything), 2 (drop blocks older than looping.lt) or 3 "
                  "(as 1)");
  }
  if (!looping) {
    return refuse("looping.lt",
                  Quoted(c.Looping.Lt) + " with looping.type " + std::to_string(c.Looping.Type),
                  c.Looping.Type == LoopDuration ? "a duration longer than 0, such as \"30d\""
                                                 : "a duration, such as \"30d\", or \"\"");
  }
  // Replaces the whole looping record, so LifeTime now holds the parsed life time (0 for type 0,
  // and for "" with types 1 and 3).
  c.Looping = *looping;
  return {};
}

}  // namespace korvald::config
