// Loading the configuration file at start-up.
//
// NewOptions(path, program): a path beginning with "./" or ".\" is first joined to MainPath and
// cleaned ("./config.db.json" becomes "config.db.json"); any other path is used as given. The
// file is read whole and decoded strictly (cfg_json.h), each key that matches no setting logged
// as one warning naming it (`unknown key "web_client_api.prot" in the configuration file <path>:
// ignored`); then RunPath is set to the absolute
// folder of `program` (the first command-line argument), AppPath to the absolute main folder and
// configPath to the path; an empty web_client_api "timeout" becomes "1m" and a "tryConnect" of 0
// becomes 1; then every setting is checked as the property commands check it (CheckFile,
// setting_checks.h, which also parses the looping life time and the time-out). On success the
// record is stored in Cfg and returned.
// Errors: "open <path>: <reason>" / "read <path>: <reason>" (I/O), the decoder's error, or the
// line of CheckFile that names the refused setting, its value and what is allowed; Cfg is left
// as it was.
//
// LoadConfigAtStart(path, program): the configuration step of start-up: the path must pass
// ValidPath (else the error "invalid path config"), then NewOptions. The entry point logs the
// error's Message() as an error and ends with status 1.
//
// Thread-safety: run once, on the main thread, before other threads read Cfg.
#pragma once

#include <string>
#include <string_view>

#include "Velkorn/Config/cfg.h"
#include "cust_error/error.h"

namespace korvald::config {

// The time-out of a file whose web_client_api section names none.
inline constexpr std::string_view kDefaultTimeout = "1m";

cust_error::Result<CfgValuesT> NewOptions(const std::string& path, std::string_view program);

cust_error::Result<CfgValuesT> LoadConfigAtStart(const std::string& path, std::string_view program);

}  // namespace korvald::config
