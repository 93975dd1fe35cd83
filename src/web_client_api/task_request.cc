#include "web_client_api/task_request.h"

#include <cmath>
#include <limits>

#include "cust_error/catalogue.h"

namespace korvald::web_client_api {

namespace {

const nlohmann::ordered_json* Find(const nlohmann::ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<int64_t> NumberOf(const nlohmann::ordered_json& obj, const char* key) {
  const nlohmann::ordered_json* v = Find(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(u > kMax ? kMax : u);
  }
  double d = std::trunc(v->get<double>());
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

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

bool TaskRefuse(OutPacketT& out, const cust_error::Error& err) {
  FillError(out, err, -1);
  return false;
}

std::optional<int64_t> RequestId(const nlohmann::ordered_json& p, OutPacketT& out) {
  if (!p.is_object()) {
    TaskRefuse(out, cust_error::BadPacket);
    return std::nullopt;
  }
  auto id = NumberOf(p, "id");
  if (!id) TaskRefuse(out, cust_error::IncorrectParamTaskId);
  return id;
}

}  // namespace korvald::web_client_api
