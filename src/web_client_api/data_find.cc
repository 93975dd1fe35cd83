// "findItems": the bases, and the series of the open bases, whose names contain a text, letter
// case ignored (ASCII letters).
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "Velkorn/bases.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "web_client_api/data_handlers.h"
#include "web_client_api/data_params.h"
#include "web_client_api/data_target.h"

namespace korvald::web_client_api {

namespace {

using json = nlohmann::ordered_json;

constexpr int kBaseType = 0;
constexpr int kSeriesType = 1;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

json Hit(int type, const std::string& name, const std::string& path) {
  return {{"type", type}, {"name", name}, {"path", path}};
}

bool Canceled(const SessionT& session) {
  if (!session.Ctx().stop.stop_requested()) return false;
  LOG_DEBUG("FindItems canceled");
  return true;
}

// The answer of a search cut off by the socket's end: a failure with no code and no text.
tl::unexpected<RefusalT> CanceledSearch() { return Refuse(RefusalT{0, ""}); }

}  // namespace

HandlerResult findItems(const InPacketT& in, SessionT& session) {
  if (auto st = RequestIsObject(in); !st) return Refused(st);
  auto text = TextParam(in.Param, "findString");
  if (!text) return Refuse(cust_error::IncorrectSearchString);
  const std::string needle = Lower(*text);
  json hits = json::array();
  for (const auto& base : velkorn::Bases.GetList()) {
    if (Canceled(session)) return CanceledSearch();
    std::string name;
    {
      std::lock_guard lk(base->mx);
      name = base->Name;
    }
    if (Lower(name).find(needle) != std::string::npos) hits.push_back(Hit(kBaseType, name, name));
    auto db = base->Db();
    if (db == nullptr || db->IsClose()) continue;
    for (const auto& [id, series] : db->SeriesAll()) {
      if (Canceled(session)) return CanceledSearch();
      if (Lower(series.Name).find(needle) != std::string::npos) {
        hits.push_back(Hit(kSeriesType, series.Name, name + "/" + series.Name));
      }
    }
  }
  return json{{"FindItems", std::move(hits)}};
}

}  // namespace korvald::web_client_api
