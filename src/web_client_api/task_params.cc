/*
 * Supplies the default parameter keys and the check of task parameters: one static Defaults object
 * is read both by WithDefaultParams, which merges its missing keys into a copy, and by
 * DeclaredParam, which tests key membership, while ValidParam checks a merged object key by key
 * and returns the first failure it meets.
 */
#include "web_client_api/task_params.h"

#include <string>

#include "Velkorn/Util/path_validator/path_validator.h"
#include "Velkorn/bases.h"
#include "cust_error/catalogue.h"
#include "tasks/tasks.h"
#include "web_client_api/json_int.h"

namespace korvald::web_client_api {

namespace {

// Points at the value under `key` only when it is a string; an absent key or any other JSON type
// gives nullptr, so callers treat a number there as missing.
const nlohmann::json* Text(const nlohmann::json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? &*it : nullptr;
}

bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos;
}

// Built once on the first call and shared afterwards; its keys are the whole set that
// DeclaredParam accepts.
const nlohmann::json& Defaults() {
  static const nlohmann::json kDefaults = {
      {"backupName", ""}, {"backupPath", "./"}, {"baseName", ""}, {"series", ""},
      {"rangeType", 0},   {"startTime", 0},     {"endTime", 0},   {"lastTime", 0},
  };
  return kDefaults;
}

}  // namespace

nlohmann::json WithDefaultParams(nlohmann::json params) {
  // A non-object such as null, an array or a number is replaced, so null comes back holding all
  // eight default keys.
  if (!params.is_object()) params = nlohmann::json::object();
  for (const auto& [k, v] : Defaults().items()) {
    if (!params.contains(k)) params[k] = v;
  }
  return params;
}

bool DeclaredParam(const std::string& key) { return Defaults().contains(key); }

cust_error::Status ValidParam(int64_t type, const nlohmann::json& params) {
  // Only backup and restore are checked; any other type passes with an empty, successful Status.
  if (type != tasks::Backup && type != tasks::Restore) return {};
  const nlohmann::json* base = Text(params, "baseName");
  if (base == nullptr) return cust_error::Fail(cust_error::IncorrectBaseName);
  if (auto b = velkorn::Bases.Get(base->get<std::string>()); !b) {
    return cust_error::Fail(b.error());
  }
  const nlohmann::json* name = Text(params, "backupName");
  if (name == nullptr || !PlainFileName(name->get<std::string>())) {
    return cust_error::Fail(cust_error::IncorrectTaskBackupName);
  }
  const nlohmann::json* path = Text(params, "backupPath");
  if (path == nullptr || !path_validator::ValidPath(path->get<std::string>())) {
    return cust_error::Fail(cust_error::IncorrectTaskBackupPath);
  }
  // Only a backup needs a series; a restore skips this check.
  if (type == tasks::Backup) {
    const nlohmann::json* series = Text(params, "series");
    if (series == nullptr || series->get<std::string>().empty()) {
      return cust_error::Fail(cust_error::IncorrectTaskBackupSeriesList);
    }
  }
  // A key that IntOf reports absent passes; a present one must fit the signed 64-bit range, so a
  // number above 2^63-1 is refused.
  for (const char* key : {"rangeType", "startTime", "endTime", "lastTime"}) {
    const JsonIntT v = IntOf(params, key);
    if (!v.IsAbsent() && !v.Fits()) return cust_error::Fail(cust_error::IncorrectTaskParameters);
  }
  return {};
}

}  // namespace korvald::web_client_api
