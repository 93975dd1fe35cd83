// The write commands: "addRow" types the client's JSON value for the series and appends it,
// "deleteRow" deletes the rows of a time span.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/series_types.h"
#include "cust_error/catalogue.h"
#include "tamv-convert/interface_to_type.h"
#include "web_client_api/data_handlers.h"
#include "web_client_api/data_params.h"
#include "web_client_api/data_target.h"

namespace korvald::web_client_api {

namespace {

using json = nlohmann::ordered_json;

// The stored bytes of a simple series' value: the typed value's binary form, a shorter one
// placed at the end of eight zero bytes, a longer one (a long text of a SANY series) whole.
cust_error::Result<tamv_types::Value> SimpleValue(const velkorn::Velkorn& db, int64_t type,
                                                  const json& value) {
  auto typed = tamv_types::InterfaceToType(type, value);
  if (!typed) return cust_error::Fail(typed.error());
  auto bin = db.Converter().ValToBinary(*typed);
  if (!bin) return cust_error::Fail(bin.error());
  tamv_types::Bytes bytes(tamv_types::kValSize, 0);
  if (bin->size() >= tamv_types::kValSize) {
    bytes = bin->ToVector();
  } else {
    auto span = bin->span();
    std::copy(span.begin(), span.end(), bytes.end() - static_cast<std::ptrdiff_t>(span.size()));
  }
  return tamv_types::Value(std::move(bytes));
}

// A blob series takes the JSON value as it came; the blob append stores a text's bytes and
// refuses every other kind.
tamv_types::Value BlobValue(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>();
  return std::monostate{};
}

}  // namespace

HandlerResult addRow(const InPacketT& in, SessionT& session) {
  auto req = SeriesRequestOf(in, session);
  if (!req) return Refused(req);
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  auto series = SeriesOf(*db, id);
  if (!series) return Refused(series);
  auto time = RequiredInt(in, "time", cust_error::IncorrectParamTime);
  if (!time) return Refused(time);
  auto t = EngineTimeOf(in, series->ViewTimeMod, *time, "nsOfTime", cust_error::IncorrectParamTime);
  if (!t) return Refused(t);
  // The quality word is 4 bytes, read back as an unsigned 32-bit number.
  auto q = RequiredInt(in, "q", cust_error::IncorrectParamQuality, 0, UINT32_MAX);
  if (!q) return Refused(q);
  auto value = in.Param.find("value");
  if (value == in.Param.end() || value->is_null()) return Refuse(cust_error::IncorrectParamValue);
  std::array<uint8_t, 4> quality{};
  util::PutU32(quality.data(), static_cast<uint32_t>(*q));

  tamv_types::Value stored;
  if (series->Class == velkorn::SimpleClass) {
    auto v = SimpleValue(*db, series->Type, *value);
    if (!v) return Refuse(v.error());
    stored = std::move(*v);
  } else {
    stored = BlobValue(*value);
  }
  if (auto st = db->Add(id, *t, stored, quality); !st) return Refuse(st.error());
  return json::object();
}

HandlerResult deleteRow(const InPacketT& in, SessionT& session) {
  auto req = SeriesRequestOf(in, session);
  if (!req) return Refused(req);
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  auto series = SeriesOf(*db, id);
  if (!series) return Refused(series);
  auto start = RequiredInt(in, "timeStart", cust_error::IncorrectParamTime);
  if (!start) return Refused(start);
  const int64_t mode = series->ViewTimeMod;
  auto from = EngineTimeOf(in, mode, *start, "nsOfTimeStart", cust_error::IncorrectParamTime);
  if (!from) return Refused(from);
  Checked<int64_t> to = from;
  if (IsNumberParam(in.Param, "timeEnd")) {
    auto end = RequiredInt(in, "timeEnd", cust_error::IncorrectParamTime);
    if (!end) return Refused(end);
    to = EngineTimeOf(in, mode, *end, "nsOfTimeEnd", cust_error::IncorrectParamTime);
    if (!to) return Refused(to);
  }
  auto count = db->DelRows(id, *from, *to);
  if (!count) return Refuse(count.error());
  return json{{"Data", {{"count", *count}}}};
}

}  // namespace korvald::web_client_api
