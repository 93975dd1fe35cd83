/*
 * Builds the reply form of one stored base record as an insertion-ordered JSON object, copying
 * each record field under its web key and nesting the looping type and life time in an object of
 * their own.
 */
#include "web_client_api/web_api_types/base_json.h"

namespace korvald::web_client_api {

nlohmann::ordered_json BaseJson(const velkorn::BaseRecordT& b) {
  // The fields are written in this order; when the object sits inside a list or under another key,
  // the encoder keeps this insertion order.
  return nlohmann::ordered_json{{"uid", b.Uid},
                                {"name", b.Name},
                                {"comment", b.Comment},
                                {"path", b.Path},
                                {"data_size", b.DataSize},
                                {"status", b.Status},
                                {"looping", {{"type", b.Looping.Type}, {"lt", b.Looping.Lt}}},
                                {"db_size", b.DbSize},
                                {"fs_type", b.FsType},
                                {"auto_add_series", b.AutoAddSeries},
                                {"auto_save", b.AutoSave},
                                {"auto_save_duration", b.AutoSaveDuration},
                                {"auto_save_interval", b.AutoSaveInterval}};
}

}  // namespace korvald::web_client_api
