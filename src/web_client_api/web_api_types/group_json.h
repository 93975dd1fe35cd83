// JSON forms of tag groups and their members in websocket replies, and the readers of the member
// elements that "addTagRefs" and "removeTagRefs" requests carry.
//
// Reply forms (objects of a reply's "p", so keys in ascending order on the wire):
//   group   {"id", "baseName", "name", "comment", "TagRefs"}   ("TagRefs" is always null here)
//   member  {"id", "baseName", "seriesId": "<decimal text>"}
// Lists are JSON arrays, [] when empty.
//
// Request elements are JSON objects; their keys are matched to a member's keys exactly first and
// otherwise ignoring ASCII case, other keys are ignored, and a null value counts as absent.
//   add form     "id", "baseName", "seriesId" texts; an empty or absent "seriesId" is series 0
//   remove form  "id", "baseName" texts, "seriesId" a number (a fraction is cut toward zero)
// An element that is not an object, or a key of the wrong JSON type, fails with a plain decoding
// error (no code); an add-form "seriesId" text that is not a decimal integer fails with
// GroupInvalidId.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "cust_error/error.h"
#include "group/group.h"

namespace korvald::web_client_api {

nlohmann::ordered_json GroupJson(const group::TagGroupT& g);
nlohmann::ordered_json GroupListJson(const std::vector<group::TagGroupT>& groups);
nlohmann::ordered_json TagRefListJson(const std::vector<group::TagRefInfoT>& refs);

cust_error::Result<group::TagRefInfoT> ReadAddTagRef(const nlohmann::ordered_json& elem);
cust_error::Result<group::TagRefInfoT> ReadRemoveTagRef(const nlohmann::ordered_json& elem);

}  // namespace korvald::web_client_api
