/*
 * Checks a series type and converts a series record to and from its JSON form. MarshalJSON writes
 * every JSON field, and UnmarshalJSON reads them onto a copy, so the record changes only when the
 * whole text is valid.
 */
#include "Velkorn/series.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "Velkorn/Util/bounded_doc.h"
#include "Velkorn/Util/json_markup.h"
#include "Velkorn/series_types.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;

cust_error::Result<uint8_t> ValidSeriesType(int64_t type) {
  // LTIME lies inside the range but is refused for a new series; any other type in range gives its
  // class.
  if (type < BOOL || type > BANY || type == LTIME) {
    return cust_error::Fail(cust_error::IncorrectNewSeriesType);
  }
  return ClassOfType(type);
}

std::string SeriesT::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["type"] = Type;
  // The id goes out as decimal text, the only form UnmarshalJSON accepts for it.
  j["id"] = std::to_string(Id);
  j["comment"] = Comment;
  j["view_time_mod"] = ViewTimeMod;
  j["looping"] = nlohmann::ordered_json{{"type", Looping.Type}, {"lt", Looping.Lt}};
  j["class"] = Class;
  // The characters are only ever inside strings of the dump, so a plain replace is exact.
  return util::EscapeJsonMarkup(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

cust_error::Status SeriesT::UnmarshalJSON(const std::string& text) {
  auto parsed = util::ParseBounded<nlohmann::json>(text);
  if (!parsed || !parsed->is_object()) {
    return cust_error::Fail(Error::InvalidArgument("invalid series json"));
  }
  const nlohmann::json& j = *parsed;
  // A key that is absent keeps the record's current value; any failure returns before *this is
  // touched.
  SeriesT s = *this;
  try {
    if (j.contains("name")) s.Name = j.at("name").get<std::string>();
    if (j.contains("type")) s.Type = j.at("type").get<int64_t>();
    if (j.contains("id")) {
      const auto& id = j.at("id");
      if (!id.is_string()) return cust_error::Fail(Error::InvalidArgument("invalid series id"));
      std::string t = id.get<std::string>();
      // An empty id string gives 0; otherwise from_chars must take every character, so "12a", "
      // 12" and an out-of-range value fail.
      s.Id = 0;
      if (!t.empty()) {
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), s.Id);
        if (ec != std::errc() || p != t.data() + t.size()) {
          return cust_error::Fail(Error::InvalidArgument("invalid series id"));
        }
      }
    }
    if (j.contains("comment")) s.Comment = j.at("comment").get<std::string>();
    if (j.contains("view_time_mod")) s.ViewTimeMod = j.at("view_time_mod").get<int64_t>();
    // A null looping is skipped and keeps the current setting.
    if (j.contains("looping") && !j.at("looping").is_null()) {
      const auto& l = j.at("looping");
      if (l.contains("type")) s.Looping.Type = l.at("type").get<uint8_t>();
      if (l.contains("lt")) s.Looping.Lt = l.at("lt").get<std::string>();
    }
    if (j.contains("class")) s.Class = j.at("class").get<uint8_t>();
  } catch (const nlohmann::json::exception& e) {
    return cust_error::Fail(Error::InvalidArgument(e.what()));
  }
  // LifeTime is never read from JSON, so even with an "lt" it stays 0 until that text is parsed.
  s.Looping.LifeTime = std::chrono::nanoseconds{0};
  *this = std::move(s);
  return {};
}

}  // namespace korvald::velkorn
