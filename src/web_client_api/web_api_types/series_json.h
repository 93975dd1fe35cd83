// The web form of a series record, as the series commands reply with it:
//   {"name": <text>, "type": <int>, "id": <the id as decimal text>, "comment": <text>,
//    "view_time_mod": <int>, "looping": {"type": <int>, "lt": <text>}, "class": <int>}
// Inside a reply's "p" the keys come out in ascending order (packets.h). The record's file
// offset, deleted mark and parsed life time are not part of it.
//
// Thread-safety: pure function; pass a copy taken under the series catalogue's lock.
#pragma once

#include <nlohmann/json.hpp>

#include "Velkorn/series.h"

namespace korvald::web_client_api {

nlohmann::ordered_json SeriesJson(const velkorn::SeriesT& s);

}  // namespace korvald::web_client_api
