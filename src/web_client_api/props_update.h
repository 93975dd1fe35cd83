// "updateProps": changes server properties in memory as one checked change of the configuration
// (config::SettingsChangeT), then writes the configuration file.
//
// Request "p": {"PropsInst": {<property>: <value>, ...}}; reply "p" on success: {"PropsInst":
// the request's object as received}. Every key is checked (setting_checks.h) before any is
// stored: the first refused one ends the command with its error and changes nothing, neither in
// memory nor in the file; otherwise all are stored at once. Names that are no property are
// ignored.
// When the file cannot be written the command fails with that error (code -1) and the settings
// it changed go back to their values before it (CfgT::SaveOrRevert).
//   "cpu" number | "port" number | "address" text | "db_path" text | "read_cache_size" number
//   "base_auto_repair" bool | "looping" {"type" number, "lt" text}
//   "web_client_api" {"enable" bool, "address" text, "port" number, "timeout" duration text}
// A "db_path" must pass the configuration's path rules (path_validator.h).
//
// Thread-safety: runs beside any other handler; the configuration serialises the changes.
#pragma once

#include "web_client_api/commands.h"

namespace korvald::web_client_api {

HandlerResult updateProps(const InPacketT& in, SessionT& session);

}  // namespace korvald::web_client_api
