// "getSeries", "getSeriesById" and "getSeriesList" (series_commands.h).
#include "cust_error/catalogue.h"
#include "web_client_api/data_target.h"
#include "web_client_api/props_params.h"
#include "web_client_api/series_commands.h"
#include "web_client_api/web_api_types/series_json.h"

namespace korvald::web_client_api {

using json = nlohmann::ordered_json;

// "seriesName" is checked before the base is held, so a request without it connects nothing. The
// first series SeriesAll yields whose name matches exactly is returned.
HandlerResult getSeries(const InPacketT& in, SessionT& session) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto wanted = params::Text(params::Member(in.Param, "seriesName"));
  if (!wanted) return Refuse(cust_error::IncorrectSeriesName);
  auto held = HeldBaseOf(session, *name);
  if (!held) return Refused(held);
  for (const auto& [id, s] : held->db->SeriesAll()) {
    if (s.Name == *wanted) return json{{"SeriesInst", SeriesJson(s)}};
  }
  return Refuse(cust_error::IncorrectSeriesName);
}

// A text "seriesId" is required before the base is held, but it is parsed as a decimal only
// afterwards, so a non-decimal text still holds the base.
HandlerResult getSeriesById(const InPacketT& in, SessionT& session) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto text = params::Text(params::Member(in.Param, "seriesId"));
  if (!text) return Refuse(cust_error::IncorrectSeriesId);
  auto held = HeldBaseOf(session, *name);
  if (!held) return Refused(held);
  auto id = params::DecimalId(*text);
  if (!id) return Refuse(cust_error::IncorrectSeriesId);
  // A failed lookup and an absent series both become nullopt through value_or, and both are
  // answered with IncorrectSeriesName.
  auto s = held->db->SeriesFor(*id).value_or(std::nullopt);
  if (!s) return Refuse(cust_error::IncorrectSeriesName);
  return json{{"SeriesInst", SeriesJson(*s)}};
}

HandlerResult getSeriesList(const InPacketT& in, SessionT& session) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto held = HeldBaseOf(session, *name);
  if (!held) return Refused(held);
  // An empty catalogue answers {"SeriesList": []} rather than an error.
  json list = json::array();
  for (const auto& [id, s] : held->db->SeriesAll()) list.push_back(SeriesJson(s));
  return json{{"SeriesList", std::move(list)}};
}

}  // namespace korvald::web_client_api
