/*
 * Builds the ordered JSON object a series record takes in web replies, nesting its looping
 * settings as a two-key object.
 */
#include "web_client_api/web_api_types/series_json.h"

#include <string>

namespace korvald::web_client_api {

nlohmann::ordered_json SeriesJson(const velkorn::SeriesT& s) {
  // The id is sent as decimal text from std::to_string, not as a JSON number.
  return nlohmann::ordered_json{{"name", s.Name},
                                {"type", s.Type},
                                {"id", std::to_string(s.Id)},
                                {"comment", s.Comment},
                                {"view_time_mod", s.ViewTimeMod},
                                {"looping", {{"type", s.Looping.Type}, {"lt", s.Looping.Lt}}},
                                {"class", s.Class}};
}

}  // namespace korvald::web_client_api
