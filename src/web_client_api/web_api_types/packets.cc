/*
 * Decodes request frames into InPacketT and encodes OutPacketT replies, and other values, to JSON
 * text written by hand. Decoding parses the frame under depth and value-count bounds, then matches
 * the three packet keys exactly or, failing that, ignoring ASCII case. Encoding goes through the
 * recursive Write, which keeps objects in insertion order, fails on non-finite floats and binary
 * values, and quotes every text with invalid UTF-8 replaced. Only the top level of a reply's "p"
 * is sorted, by SortedMembers, both for the wire (WriteParam) and for the event copy (SortedTop).
 * Every encoded text finally passes through util::EscapeJsonMarkup.
 */
#include "web_client_api/web_api_types/packets.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "Plenvar/util/go_format.h"
#include "Velkorn/Util/bounded_doc.h"
#include "Velkorn/Util/json_markup.h"
#include "web_client_api/web_api_types/packet_codec.h"

namespace korvald::web_client_api {

using cust_error::Error;
using cust_error::Fail;

void FillError(OutPacketT& out, const cust_error::Error& err, int64_t defaultCode) {
  // Prj() marks a catalogue error, and only then is err.Code() used. For example, a plain
  // InvalidArgument error with defaultCode 11000 gives code 11000 and its message as "desc".
  out.Code = err.Prj() != nullptr ? err.Code() : defaultCode;
  out.Description = err.Message();
}

namespace {

// Only ASCII A–Z is folded, with bytes compared as unsigned values. Strings of different length
// never match, so "cmd " does not equal "cmd".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

cust_error::Status TextField(const nlohmann::ordered_json& v, const char* name, std::string& to) {
  // Null leaves `to` as it was, which in a fresh InPacketT is empty.
  if (v.is_null()) return {};
  if (!v.is_string()) {
    // Any other type fails with a message naming its JSON type and the field, for example "json:
    // cannot unmarshal number into field id of type string".
    return Fail(Error::InvalidArgument(std::string("json: cannot unmarshal ") + v.type_name() +
                                       " into field " + name + " of type string"));
  }
  to = v.get<std::string>();
  return {};
}

std::string QuoteText(const std::string& s) {
  // Indent -1 gives compact output, ensure_ascii false keeps non-ASCII text as UTF-8, and the
  // replace handler writes U+FFFD for invalid bytes instead of throwing.
  return nlohmann::ordered_json(s).dump(-1, ' ', false,
                                        nlohmann::ordered_json::error_handler_t::replace);
}

// On failure `out` is left partly written; every caller returns the error and drops that text.
cust_error::Status Write(const nlohmann::ordered_json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      // Objects are written in their stored insertion order; sorting happens only in WriteParam
      // and SortedTop.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += QuoteText(it.key());
        out += ':';
        if (auto st = Write(it.value(), out); !st) return st;
      }
      out += '}';
      return {};
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = Write(e, out); !st) return st;
      }
      out += ']';
      return {};
    }
    case nlohmann::ordered_json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and infinities have no JSON form; the message carries the value as FormatFloat writes
      // it.
      if (!std::isfinite(d)) {
        return Fail(
            Error::InvalidArgument("json: unsupported value: " + zelt::util::FormatFloat(d, 'g')));
      }
      out += zelt::util::JsonNumber(d);
      return {};
    }
    case nlohmann::ordered_json::value_t::string:
      out += QuoteText(v.get_ref<const std::string&>());
      return {};
    case nlohmann::ordered_json::value_t::binary:
      return Fail(Error::InvalidArgument("json: unsupported type: binary"));
    case nlohmann::ordered_json::value_t::discarded:
      return Fail(Error::InvalidArgument("json: unsupported value"));
    default:  // null, boolean, integers
      // dump already produces the JSON text of these types: null, true or false, and integers in
      // decimal.
      out += v.dump();
      return {};
  }
}

// The members of an object in ascending key order, as pointers into it (keys and values taken
// together: a lookup by key in an ordered object is a linear search).
using Member = std::pair<const std::string*, const nlohmann::ordered_json*>;
std::vector<Member> SortedMembers(const nlohmann::ordered_json& p) {
  std::vector<Member> members;
  members.reserve(p.size());
  // The pointers point into p and stay valid only while p is not changed, which holds through each
  // caller's loop.
  for (auto it = p.begin(); it != p.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // Keys are ordered by std::string comparison, which is bytewise, so uppercase sorts first; for
  // example, "UserInst" comes before "code".
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return *a.first < *b.first; });
  return members;
}

// The reply's "p": its own keys in ascending order, the records inside it in their field order.
// Written in place, so that a large result is not copied to be sorted.
cust_error::Status WriteParam(const nlohmann::ordered_json& p, std::string& out) {
  // A null "p" is not an object and is written through Write as null.
  if (!p.is_object()) return Write(p, out);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : SortedMembers(p)) {
    if (!first) out += ',';
    first = false;
    out += QuoteText(*key);
    out += ':';
    if (auto st = Write(*value, out); !st) return st;
  }
  out += '}';
  return {};
}

// The same order for the copy that an event carries. The keys are those of one object, so each
// is appended without a search for it.
nlohmann::ordered_json SortedTop(const nlohmann::ordered_json& p) {
  // A non-object, such as null, is returned as a copy unchanged.
  if (!p.is_object()) return p;
  nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
  using Object = nlohmann::ordered_json::object_t;
  Object::Container& items = sorted.get_ref<Object&>();
  items.reserve(p.size());
  for (const auto& [key, value] : SortedMembers(p)) items.emplace_back(*key, *value);
  return sorted;
}

}  // namespace

cust_error::Result<InPacketT> DecodeInPacket(std::string_view frame) {
  auto parsed = util::ParseBounded<nlohmann::ordered_json>(
      frame, util::DocFormat::kJson, util::DocLimits{util::kMaxDocDepth, kMaxFrameValues});
  if (!parsed) {
    // A syntax error gets a fixed text; any other parse failure, such as exceeding a bound, gets
    // "json: " followed by the parser's reason.
    if (parsed.error().why == util::DocFailT::Why::kSyntax) {
      return Fail(Error::InvalidArgument("invalid character in JSON input"));
    }
    return Fail(Error::InvalidArgument("json: " + parsed.error().reason));
  }
  nlohmann::ordered_json& doc = *parsed;
  // Valid JSON that is not an object, such as [1], is refused with its type named: "json: cannot
  // unmarshal array into a packet".
  if (!doc.is_object()) {
    return Fail(Error::InvalidArgument(std::string("json: cannot unmarshal ") + doc.type_name() +
                                       " into a packet"));
  }
  InPacketT in;
  // A key that matches a name exactly wins over keys that match it only ignoring case. Which
  // names are present exactly is found in one pass: a lookup per key would make a frame of many
  // keys cost its square.
  bool exact_cmd = false, exact_id = false, exact_p = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    exact_cmd = exact_cmd || key == "cmd";
    exact_id = exact_id || key == "id";
    exact_p = exact_p || key == "p";
  }
  auto exact = [&](std::string_view name) {
    return name == "cmd" ? exact_cmd : name == "id" ? exact_id : exact_p;
  };
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    auto names = [&](const char* name) {
      // For example, {"CMD": "a", "cmd": "b"} sets Command to "b", because an exact "cmd" exists
      // and "CMD" is skipped. In {"Cmd": "a", "CMD": "b"} no key is exact, both match, and the
      // later "b" wins.
      return key == name || (!exact(name) && EqualFold(key, name));
    };
    if (names("cmd")) {
      if (auto st = TextField(it.value(), "cmd", in.Command); !st) return Fail(st.error());
    } else if (names("id")) {
      if (auto st = TextField(it.value(), "id", in.Id); !st) return Fail(st.error());
    } else if (names("p")) {
      // The value is moved out of the local document. "p" may be any JSON value here; checking it
      // is left to the handlers.
      in.Param = std::move(it.value());
    }
  }
  // Keys that never appeared leave Command and Id empty and Param null.
  return in;
}

cust_error::Result<std::string> EncodeJson(const nlohmann::ordered_json& value) {
  std::string out;
  if (auto st = Write(value, out); !st) return Fail(st.error());
  // Escaping runs on the finished text, so it also reaches "<", ">" and "&" inside object keys.
  return util::EscapeJsonMarkup(out);
}

cust_error::Result<std::string> EncodeOutPacket(const OutPacketT& out) {
  std::string text =
      "{\"cmd\":" + QuoteText(out.Command) + ",\"id\":" + QuoteText(out.Id) + ",\"p\":";
  // Only "p" goes through Write, so only it can fail the encoding.
  if (auto st = WriteParam(out.Param, text); !st) return Fail(st.error());
  text += ",\"code\":" + std::to_string(out.Code) + ",\"desc\":" + QuoteText(out.Description) + "}";
  return util::EscapeJsonMarkup(text);
}

nlohmann::ordered_json ToEventPayload(const OutPacketT& out) {
  // j starts as null and the first operator[] makes it an object; ordered_json keeps the insertion
  // order cmd, id, p, code, desc.
  nlohmann::ordered_json j;
  j["cmd"] = out.Command;
  j["id"] = out.Id;
  // No text is produced here, so non-finite numbers and markup characters are carried as values
  // without the checks that EncodeOutPacket makes.
  j["p"] = SortedTop(out.Param);
  j["code"] = out.Code;
  j["desc"] = out.Description;
  return j;
}

}  // namespace korvald::web_client_api
