/*
 * Turns the configuration record into its JSON file text and back. Decoding parses the text and
 * walks the top object against a table of Field entries whose closures write straight into a fresh
 * CfgValuesT; the two nested sections run the same walker with their own tables and share one
 * unknown-key list. Keys are matched exactly first, then case-insensitively; unmatched keys are
 * collected, null values are skipped, and a value of the wrong kind or range fails with a message
 * in the form of a JSON unmarshal error. Encoding writes every key in a fixed order.
 */
#include "Velkorn/Config/cfg_json.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "Velkorn/Util/bounded_doc.h"
#include "Velkorn/Util/json_markup.h"

namespace korvald::config {
namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;
using Json = nlohmann::ordered_json;

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Numbers carry their own text, so 300 is reported as "number 300".
      return "number " + v.dump();
    default:
      return "value";
  }
}

Error WrongKind(const Json& v, const std::string& field, std::string_view type) {
  // For example, a looping type of 300 gives: json: cannot unmarshal number 300 into field
  // "looping.type" of type uint8.
  return Error::InvalidArgument("json: cannot unmarshal " + KindOf(v) + " into field \"" + field +
                                "\" of type " + std::string(type));
}

// Reads v into out, or fails for a value of another kind or out of [lo, hi].
Status ReadInt(const Json& v, const std::string& field, std::string_view type, int64_t lo,
               int64_t hi, int64_t& out) {
  // The library stores a non-negative parsed integer as unsigned, so only hi is compared; every
  // caller's lo is 0 or below.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // For example, 9223372036854775808 is above int64 max and fails instead of wrapping to a
    // negative number.
    if (u > static_cast<uint64_t>(hi)) return Fail(WrongKind(v, field, type));
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < lo || i > hi) return Fail(WrongKind(v, field, type));
    out = i;
    return {};
  }
  // Floats fail even when whole, for example 1.0, and so do strings and other kinds.
  return Fail(WrongKind(v, field, type));
}

// One field of a record: its key and how a value is stored into it.
struct Field {
  const char* key;
  std::function<Status(const Json&, const std::string& path)> read;
};

// The closure holds dst by reference, so the Field must not outlive the record it writes;
// DecodeConfig uses its fields only while its local record is alive.
Field Int64Field(const char* key, int64_t& dst) {
  return {key, [&dst](const Json& v, const std::string& path) {
            return ReadInt(v, path, "int64", std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(), dst);
          }};
}

Field Uint8Field(const char* key, uint8_t& dst) {
  return {key, [&dst](const Json& v, const std::string& path) -> Status {
            int64_t x = 0;
            auto st = ReadInt(v, path, "uint8", 0, 255, x);
            if (!st) return st;
            // The 0..255 range check above means the narrowing cast keeps the value.
            dst = static_cast<uint8_t>(x);
            return {};
          }};
}

Field BoolField(const char* key, bool& dst) {
  return {key, [&dst](const Json& v, const std::string& path) -> Status {
            if (!v.is_boolean()) return Fail(WrongKind(v, path, "bool"));
            dst = v.get<bool>();
            return {};
          }};
}

Field StringField(const char* key, std::string& dst) {
  return {key, [&dst](const Json& v, const std::string& path) -> Status {
            if (!v.is_string()) return Fail(WrongKind(v, path, "string"));
            dst = v.get<std::string>();
            return {};
          }};
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The keys that match no field, by their path ("web_client_api.prot").
using UnknownKeys = std::vector<std::string>;

// Stores the members of obj into fields; `path` names obj in errors ("" at the top).
Status ReadObject(const Json& obj, const std::string& path, std::string_view type,
                  const std::vector<Field>& fields, UnknownKeys& unknown) {
  // A null object stores nothing and leaves every field at its default.
  if (obj.is_null()) return {};
  // At the top level the path is empty, so "." names the object in the error.
  if (!obj.is_object()) return Fail(WrongKind(obj, path.empty() ? "." : path, type));
  for (const auto& [key, value] : obj.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      // An exact match is searched first, so it wins over a case-folded match with an earlier
      // field.
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        // "Port" matches "port". Two keys that differ only in case both write the same field, and
        // the later one in file order wins, since ordered_json keeps the file's order.
        if (EqualFold(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      // An unknown key is recorded with its path, for example "web_client_api.prot", and does not
      // fail the decode.
      unknown.push_back(path.empty() ? key : path + "." + key);
      continue;
    }
    // A null value leaves the field at its current value.
    if (value.is_null()) continue;
    // Errors name the field by its own spelling, not the file's.
    auto st = match->read(value, path.empty() ? match->key : path + "." + match->key);
    if (!st) return st;
  }
  return {};
}

Field WebClientApiField(WebClientApiT& w, UnknownKeys& unknown) {
  return {"web_client_api", [&w, &unknown](const Json& v, const std::string& path) {
            // Reading into w's fields by reference means the nested section's values land directly
            // in the record.
            return ReadObject(
                v, path, "WebClientApiT",
                {BoolField("enable", w.Enable), Int64Field("port", w.Port),
                 StringField("address", w.Address), StringField("timeout", w.Timeout)},
                unknown);
          }};
}

Field LoopingField(LoopingT& l, UnknownKeys& unknown) {
  return {"looping", [&l, &unknown](const Json& v, const std::string& path) {
            return ReadObject(v, path, "LoopingT",
                              {Uint8Field("type", l.Type), StringField("lt", l.Lt)}, unknown);
          }};
}

}  // namespace

std::string EncodeConfig(const CfgValuesT& c) {
  Json web = Json::object();
  web["enable"] = c.WebClientApi.Enable;
  web["port"] = c.WebClientApi.Port;
  web["address"] = c.WebClientApi.Address;
  web["timeout"] = c.WebClientApi.Timeout;
  Json looping = Json::object();
  looping["type"] = c.Looping.Type;
  looping["lt"] = c.Looping.Lt;

  Json j = Json::object();
  j["port"] = c.Port;
  j["address"] = c.Address;
  j["tryConnect"] = c.TryConnect;
  j["db_path"] = c.DbPath;
  j["cpu"] = c.CPU;
  j["read_cache_size"] = c.ReadCacheSize;
  j["baseAutoRepair"] = c.BaseAutoRepair;
  j["web_client_api"] = std::move(web);
  j["looping"] = std::move(looping);
  j["hot_start"] = c.HotStart;
  // Indent of 3 spaces, non-ASCII left unescaped, and invalid UTF-8 replaced instead of throwing.
  return util::EscapeJsonMarkup(j.dump(3, ' ', false, Json::error_handler_t::replace));
}

cust_error::Result<CfgValuesT> DecodeConfig(std::string_view text,
                                            std::vector<std::string>* unknown_keys) {
  auto parsed = util::ParseBounded<Json>(text);
  // A parse failure carries the parser's reason after "json: ".
  if (!parsed) return Fail(Error::InvalidArgument("json: " + parsed.error().reason));
  const Json& j = *parsed;
  CfgValuesT c;
  UnknownKeys unknown;
  auto st = ReadObject(
      j, "", "CfgT",
      {Int64Field("port", c.Port), StringField("address", c.Address),
       Int64Field("tryConnect", c.TryConnect), StringField("db_path", c.DbPath),
       Int64Field("cpu", c.CPU), Int64Field("read_cache_size", c.ReadCacheSize),
       BoolField("baseAutoRepair", c.BaseAutoRepair), WebClientApiField(c.WebClientApi, unknown),
       LoopingField(c.Looping, unknown), BoolField("hot_start", c.HotStart)},
      unknown);
  // On failure the decoded values and the unknown keys are both dropped.
  if (!st) return Fail(st.error());
  // A null list pointer means the caller does not want the unknown keys.
  if (unknown_keys) *unknown_keys = std::move(unknown);
  // Keys absent from the file leave their fields at the CfgValuesT defaults.
  return c;
}

}  // namespace korvald::config
