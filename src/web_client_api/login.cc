#include "web_client_api/login.h"

#include "Velkorn/Util/hash.h"
#include "Velkorn/logger/logger.h"
#include "users/logins.h"
#include "web_client_api/uid_store.h"

namespace korvald::web_client_api {

std::string ClientAddressText(const std::string& remote) {
  return remote.substr(0, remote.find(':'));
}

std::string AddressKey(const std::string& client_address) {
  return util::CreateHash(client_address);
}

LoginReplyT Authorization(const QueryT& query, const std::string& client_address) {
  LoginReplyT reply;
  auto token = query.find("token");
  auto login = query.find("login");
  auto pass = query.find("pass");
  const std::string key = AddressKey(client_address);
  cust_error::Result<users::UserT> user;
  if (token != query.end()) {
    // An empty token is checked as an empty login with an empty password.
    user = token->second.empty() ? users::Users.ValidateLogin("", "", key)
                                 : users::Users.ValidateToken(token->second);
  } else if (login != query.end() && pass == query.end()) {
    std::string salt = users::Users.GetLoginSalt(login->second).Salt;
    reply.body = "{\"status\":\"ok\",\"salt\":\"" + salt + "\",\"key\":\"" + key + "\"}";
    return reply;
  } else if (login != query.end()) {
    user = users::Users.ValidateLogin(login->second, pass->second, key);
  } else {
    reply.body = "{\"status\":\"error\"}";
    return reply;
  }
  if (!user) {
    reply.refused = true;
    reply.body = user.error().Message();
    return reply;
  }
  auto uid = SessionsKey().Issue(*user, NowUnix());
  if (!uid) {
    reply.refused = true;
    reply.body = uid.error().Message();
    return reply;
  }
  SessionsKey().Sweep(NowUnix());
  LOG_INFO("user " + user->Login + " enter");
  reply.uid = *uid;
  reply.body = "{\"status\":\"ok\",\"session-uid\":\"" + *uid + "\"}";
  return reply;
}

}  // namespace korvald::web_client_api
