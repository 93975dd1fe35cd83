/*
 * Reads typed values out of a request's JSON parameters: Member looks up a key, and Text, Bool and
 * Object pass a member on only when its JSON type matches, so a null from Member flows through
 * each of them as none.
 */
#include "web_client_api/props_params.h"

#include <charconv>

namespace korvald::web_client_api::params {

const nlohmann::ordered_json* Member(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> Text(const nlohmann::ordered_json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> Bool(const nlohmann::ordered_json* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const nlohmann::ordered_json* Object(const nlohmann::ordered_json* v) {
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::optional<int64_t> DecimalId(std::string_view text) {
  // from_chars takes no leading '+', so it is stripped here, and "+-5" is then refused rather than
  // read as -5; an empty text, trailing characters or a value outside int64_t also give none.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace korvald::web_client_api::params
