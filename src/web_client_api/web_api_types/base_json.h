// The web form of a base record, as "getBase", "getBaseList", "addBase" and "updateBase" reply
// with it:
//   {"uid": <text>, "name": <text>, "comment": <text>, "path": <text>, "data_size": <int>,
//    "status": <int>, "looping": {"type": <int>, "lt": <text>}, "db_size": <text>,
//    "fs_type": <text>, "auto_add_series": <bool>, "auto_save": <bool>,
//    "auto_save_duration": <text>, "auto_save_interval": <text>}
// The keys are those of the stored record (Velkorn/base.h); inside a reply's "p" they come out in
// ascending order (packets.h). The parsed life time and the in-memory state are not part of it.
//
// Thread-safety: pure function; pass a copy taken under the record's lock (BaseT::Record()).
#pragma once

#include <nlohmann/json.hpp>

#include "Velkorn/base.h"

namespace korvald::web_client_api {

nlohmann::ordered_json BaseJson(const velkorn::BaseRecordT& b);

}  // namespace korvald::web_client_api
