// The JSON form of the configuration file.
//
// Encoding (EncodeConfig): one object, keys in this order, nested objects likewise:
//   "port" int, "address" text, "tryConnect" int, "db_path" text, "cpu" int,
//   "read_cache_size" int, "baseAutoRepair" bool,
//   "web_client_api" {"enable" bool, "port" int, "address" text, "timeout" text},
//   "looping" {"type" 0..255, "lt" text}, "hot_start" bool
// indented by three blanks per level, no prefix, no final line break; "<", ">" and "&" in texts
// written as \u003c, \u003e and \u0026; invalid UTF-8 in a text written as U+FFFD. Parsed
// durations and the process paths are never written.
//
// Decoding (DecodeConfig), strict: each key of an object is matched to a field exactly and
// otherwise ignoring ASCII case, in the order of the file (a later match overwrites an earlier
// one); unknown keys are ignored, and listed in `unknown_keys` when it is given, each by its path
// in the order of the file ("baseAutoRepiar", "web_client_api.prot"); null leaves a field as it is;
// a value of the wrong kind (a text for a number, a fraction or out-of-range number for an integer,
// a number for a text) is an error, as is anything that is not JSON or not an object at the top,
// or nested deeper than util::kMaxDocDepth levels ("json: nested deeper than 128 levels"). No
// other field is set: the defaults of NewOptions (config_file.h) are applied after decoding.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "cust_error/error.h"

namespace korvald::config {

std::string EncodeConfig(const CfgValuesT& cfg);

cust_error::Result<CfgValuesT> DecodeConfig(std::string_view text,
                                            std::vector<std::string>* unknown_keys = nullptr);

}  // namespace korvald::config
