// The series commands of the websocket channel. Each names its base by "baseName" and holds it
// for the socket (HeldBaseOf, data_target.h) before it touches the base's series catalogue:
//   "getSeries"     {"baseName", "seriesName"}            -> {"SeriesInst": <series>}
//   "getSeriesById" {"baseName", "seriesId": <decimal>}   -> {"SeriesInst": <series>}
//   "getSeriesList" {"baseName"}                          -> {"SeriesList": [<series>, ...]}
//   "addSeries"     {"baseName", "SeriesInst": {"id", "name", "type", "view_time_mod",
//                    "comment", "looping": {"type", "lt"}}} -> {"BaseInst", "SeriesInst"}
//   "updateSeries"  {"baseName", "seriesId", "SeriesInst": {"name", "view_time_mod", "type",
//                    "comment", "looping"}}             -> {"BaseInst", "SeriesInst"}
//   "removeSeries"  {"baseName", "seriesId"}             -> the request's "p"
// <series> is the form of series_json.h (ids as decimal texts), the base that of a base record.
// A key with a value of the wrong JSON type counts as absent. "addSeries" without a text "id"
// takes the smallest id no series of the base uses; the new series gets its first, empty block.
// "updateSeries" checks every new value before it changes anything, and a series never changes
// class.
//
// Thread-safety: handlers run beside each other; the catalogue's operations take its lock and
// hand out copies, which is what the replies carry.
#pragma once

#include "web_client_api/commands.h"

namespace korvald::web_client_api {

HandlerResult getSeries(const InPacketT& in, SessionT& session);
HandlerResult getSeriesById(const InPacketT& in, SessionT& session);
HandlerResult getSeriesList(const InPacketT& in, SessionT& session);
HandlerResult addSeries(const InPacketT& in, SessionT& session);
HandlerResult updateSeries(const InPacketT& in, SessionT& session);
HandlerResult removeSeries(const InPacketT& in, SessionT& session);

}  // namespace korvald::web_client_api
