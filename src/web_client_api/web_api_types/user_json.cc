/*
 * Builds the ordered JSON web forms of an account and its permission flags, with UserJson nesting
 * PermissionJson's object under "permission".
 */
#include "web_client_api/web_api_types/user_json.h"

namespace korvald::web_client_api {

nlohmann::ordered_json PermissionJson(const users::PermissionT& p) {
  // Keys come out in this written order, and only these nine flags plus "ip" are exported.
  return nlohmann::ordered_json{
      {"create_user", p.CreateUser},     {"delete_user", p.DeleteUser},
      {"create_series", p.CreateSeries}, {"delete_series", p.DeleteSeries},
      {"create_base", p.CreateBase},     {"delete_base", p.DeleteBase},
      {"create_backup", p.CreateBackup}, {"control_backup", p.ControlBackup},
      {"delete_backup", p.DeleteBackup}, {"ip", p.Ip}};
}

nlohmann::ordered_json UserJson(const users::UserT& u) {
  // "password" is present but always an empty string, so no field of the account's credentials
  // reaches the reply.
  return nlohmann::ordered_json{{"id", u.ID},
                                {"login", u.Login},
                                {"password", ""},
                                {"name", u.Name},
                                {"permission", PermissionJson(u.Permission)},
                                {"disabled", u.Disabled}};
}

}  // namespace korvald::web_client_api
