// The one check of each setting: what a property command (TCP 20, web "updateProps", through the
// setters of cfg.h) takes is what the configuration file may hold at start (config_file.h).
//
//   port, web_client_api.port: 0..65535; else IncorrectPropIpPort.
//   address, web_client_api.address: "" or an IPv4 or IPv6 address; else IncorrectPropIpAddres.
//   db_path: "" (the main folder), or a folder that passes ValidPath and lies outside the main
//     folder's cfg/, log/ and client/; else IncorrectPropDbPath.
//   cpu: 0 (all cores) .. HardwareThreads(); else IncorrectPropCPU.
//   read_cache_size: 0 or more, else IncorrectPropReadCacheSize; a setter stores it clamped to
//     100..1000 (ClampReadCacheSize).
//   looping: type 0..3, else IncorrectPropLoopingType; type 0 takes any text (no life time),
//     type 2 a duration longer than 0, types 1 and 3 a duration or "" (they keep everything);
//     else IncorrectPropLoopingDuration.
//   web_client_api.timeout: a duration of at least kMinQueryTimeout; else the duration parser's
//     error, or "invalid timeout value ...".
// tryConnect, baseAutoRepair, web_client_api.enable and hot_start take every value of their kind.
//
// CheckFile checks every setting of a loaded record and names the first refused one in one line:
//   <key> <value> in the configuration file <file>: allowed <what the check takes>
// for example `web_client_api.timeout "-1s" in the configuration file config.db.json: allowed a
// duration of at least 1s, such as "1m"` (texts written as JSON strings).
//
// Thread-safety: pure functions (the folder check reads the file system and MainPath).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/looping.h"
#include "cust_error/error.h"

namespace korvald::config {

cust_error::Status CheckPort(int64_t port);
cust_error::Status CheckAddress(std::string_view address);
cust_error::Status CheckDbPath(std::string_view path);
cust_error::Status CheckCPU(int64_t cpu);
cust_error::Status CheckReadCacheSize(int64_t size);
// REQUIRES: CheckReadCacheSize(size) passed.
int64_t ClampReadCacheSize(int64_t size);
// The setting as stored: the type, the text and its life time (0 for every type but 1..3).
cust_error::Result<LoopingT> CheckLooping(uint8_t type, std::string_view lt);
// The time-out parsed.
cust_error::Result<std::chrono::nanoseconds> CheckTimeout(std::string_view timeout);

// Checks every setting of `c` as read from `file` (after the load's defaults) and fills what the
// checks derive (the looping life time, the parsed time-out); a read_cache_size of 0 stays 0 (the
// engine's 100), any other is clamped as a setter clamps it. The first refused setting fails
// with the line above.
cust_error::Status CheckFile(CfgValuesT& c, std::string_view file);

}  // namespace korvald::config
