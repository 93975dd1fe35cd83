/*
 * Typed reads of a command's parameter object: every reader goes through Find, so a non-object
 * input, a missing key and a value of the wrong type all give the same absent result.
 */
#include "web_client_api/task_request.h"

#include "cust_error/catalogue.h"
#include "web_client_api/json_int.h"

namespace korvald::web_client_api {

namespace {

// Returns nullptr for a non-object `obj` as well as for a missing key.
const nlohmann::ordered_json* Find(const nlohmann::ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> TextOf(const nlohmann::ordered_json& obj, const char* key) {
  const nlohmann::ordered_json* v = Find(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> FlagOf(const nlohmann::ordered_json& obj, const char* key) {
  const nlohmann::ordered_json* v = Find(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const nlohmann::ordered_json* ObjectOf(const nlohmann::ordered_json& obj, const char* key) {
  const nlohmann::ordered_json* v = Find(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// The shape of the packet is checked before the id, so a non-object `p` reports BadPacket rather
// than IncorrectParamTaskId.
Checked<int64_t> RequestId(const nlohmann::ordered_json& p) {
  if (!p.is_object()) return Refuse(cust_error::BadPacket);
  auto id = IntOf(p, "id").Get();
  if (!id) return Refuse(cust_error::IncorrectParamTaskId);
  return *id;
}

}  // namespace korvald::web_client_api
