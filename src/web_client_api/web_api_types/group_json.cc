/*
 * Converts tag groups and tag references to JSON for replies, and reads tag references out of
 * request elements. On the reply side, GroupJson hands the group to zelt::structs::RecordForm and
 * the references use their own ToJson, with lists wrapped in arrays. Two readers cover requests.
 * ReadAddTagRef parses the add form by hand through the lenient Member lookup and converts a text
 * "seriesId" with ParseInt64. ReadRemoveTagRef passes the remove form whole to
 * zelt::structs::Decode.
 */
#include "web_client_api/web_api_types/group_json.h"

#include <string>
#include <string_view>

#include "Plenvar/structs/structs.h"
#include "cust_error/catalogue.h"
#include "tamv-convert/parse.h"

namespace korvald::web_client_api {

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII A–Z is folded; bytes outside that range, such as those of UTF-8 letters, must
    // match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of `key` in `obj`: the exact key, else the first key equal to it ignoring case;
// nullptr when there is none or its value is null.
const nlohmann::ordered_json* Member(const nlohmann::ordered_json& obj, std::string_view key) {
  const nlohmann::ordered_json* found = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (SameIgnoringCase(it2.key(), key)) {
        found = &*it2;
        break;
      }
    }
  }
  // A key present with null counts as absent, so {"seriesId": null} leaves the field empty, the
  // same as having no key at all.
  return found != nullptr && found->is_null() ? nullptr : found;
}

Error NotAText(std::string_view key) {
  return Error::InvalidArgument("tag reference: \"" + std::string(key) + "\" is not a text");
}

}  // namespace

nlohmann::ordered_json GroupJson(const group::TagGroupT& g) {
  return nlohmann::ordered_json(zelt::structs::RecordForm(g, zelt::structs::Form::kJson));
}

nlohmann::ordered_json GroupListJson(const std::vector<group::TagGroupT>& groups) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& g : groups) list.push_back(GroupJson(g));
  return list;
}

nlohmann::ordered_json TagRefListJson(const std::vector<group::TagRefInfoT>& refs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : refs) list.push_back(nlohmann::ordered_json(r.ToJson()));
  return list;
}

Result<group::TagRefInfoT> ReadAddTagRef(const nlohmann::ordered_json& elem) {
  if (!elem.is_object()) return Fail(Error::InvalidArgument("tag reference: not an object"));
  group::TagRefInfoForJsonT form;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"id", &form.Id},
                          {"baseName", &form.BaseName},
                          {"seriesId", &form.SeriesId}}) {
    const nlohmann::ordered_json* v = Member(elem, key);
    if (v == nullptr) continue;
    // Only a JSON string is accepted; a number or a list under one of the three keys fails with
    // the key named in the message.
    if (!v->is_string()) return Fail(NotAText(key));
    *out = v->get<std::string>();
  }
  // An absent key leaves its text empty, and series 0 stands unless a non-empty "seriesId" is
  // parsed. For example, {"ID": "t1", "seriesid": "42"} matches both keys ignoring case and yields
  // Id "t1" with SeriesId 42.
  group::TagRefInfoT ref{form.Id, form.BaseName, 0};
  if (!form.SeriesId.empty()) {
    auto n = tamv_types::ParseInt64(form.SeriesId);
    // A text that ParseInt64 rejects gets the catalogue code GroupInvalidId, while a wrong JSON
    // type is a plain error without a code.
    if (!n) return Fail(cust_error::GroupInvalidId);
    ref.SeriesId = *n;
  }
  return ref;
}

Result<group::TagRefInfoT> ReadRemoveTagRef(const nlohmann::ordered_json& elem) {
  group::TagRefInfoT ref;
  // The remove form's type and key rules are those of Decode in JSON form, and its error is passed
  // on unchanged.
  if (auto st = zelt::structs::Decode(elem, ref, zelt::structs::Form::kJson); !st) {
    return Fail(st.error());
  }
  return ref;
}

}  // namespace korvald::web_client_api
