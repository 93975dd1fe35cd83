// "getSeries", "getSeriesById" and "getSeriesList" (series_commands.h).
#include "cust_error/catalogue.h"
#include "web_client_api/props_params.h"
#include "web_client_api/series_commands.h"
#include "web_client_api/series_common.h"
#include "web_client_api/web_api_types/series_json.h"

namespace korvald::web_client_api {

using json = nlohmann::ordered_json;
using series_cmd::Refuse;

bool getSeries(const InPacketT& in, OutPacketT& out, SessionT& session) {
  out.Param = json::object();
  auto name = series_cmd::BaseName(in.Param, out);
  if (!name) return false;
  auto wanted = params::Text(params::Member(in.Param, "seriesName"));
  if (!wanted) return Refuse(out, cust_error::IncorrectSeriesName);
  auto base = series_cmd::FindBase(*name, out);
  if (!base) return false;
  auto db = series_cmd::HoldBase(session, *base, *name, out);
  if (!db) return false;
  for (const auto& [id, s] : db->Series().GetAll()) {
    if (s.Name == *wanted) {
      out.Param = json{{"SeriesInst", SeriesJson(s)}};
      return true;
    }
  }
  return Refuse(out, cust_error::IncorrectSeriesName);
}

bool getSeriesById(const InPacketT& in, OutPacketT& out, SessionT& session) {
  out.Param = json::object();
  auto name = series_cmd::BaseName(in.Param, out);
  if (!name) return false;
  auto text = params::Text(params::Member(in.Param, "seriesId"));
  if (!text) return Refuse(out, cust_error::IncorrectSeriesId);
  auto base = series_cmd::FindBase(*name, out);
  if (!base) return false;
  auto db = series_cmd::HoldBase(session, *base, *name, out);
  if (!db) return false;
  auto id = params::DecimalId(*text);
  if (!id) return Refuse(out, cust_error::IncorrectSeriesId);
  auto s = db->Series().Load(*id);
  if (!s) return Refuse(out, cust_error::IncorrectSeriesName);
  out.Param = json{{"SeriesInst", SeriesJson(*s)}};
  return true;
}

bool getSeriesList(const InPacketT& in, OutPacketT& out, SessionT& session) {
  out.Param = json::object();
  auto name = series_cmd::BaseName(in.Param, out);
  if (!name) return false;
  auto base = series_cmd::FindBase(*name, out);
  if (!base) return false;
  auto db = series_cmd::HoldBase(session, *base, *name, out);
  if (!db) return false;
  json list = json::array();
  for (const auto& [id, s] : db->Series().GetAll()) list.push_back(SeriesJson(s));
  out.Param = json{{"SeriesList", std::move(list)}};
  return true;
}

}  // namespace korvald::web_client_api
