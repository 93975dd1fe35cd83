#include "web_client_api/login.h"

#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/session_line.h"
#include "cust_error/catalogue.h"
#include "users/login_guard.h"
#include "users/logins.h"
#include "web_client_api/login_keys.h"
#include "web_client_api/uid_store.h"

namespace korvald::web_client_api {

namespace {

// The challenge: the account's salt and a new one-time key for this address and login.
LoginReplyT Challenge(const std::string& login, const std::string& client_address) {
  LoginReplyT reply;
  std::string salt = users::Users.GetLoginSalt(login).Salt;
  auto key = LoginKeys().Issue(client_address, users::LowerLogin(login), LoginKeysT::Clock::now());
  if (!key) {
    reply.refused = true;
    reply.body = key.error().Message();
    return reply;
  }
  reply.body = "{\"status\":\"ok\",\"salt\":\"" + salt + "\",\"key\":\"" + *key + "\"}";
  return reply;
}

// The answer: checked against the live keys of the address; it spends the key it was made with
// (or the oldest one when it matches none), and logs in only when that key was still unspent.
cust_error::Result<users::UserT> Answer(const std::string& login, const std::string& pass,
                                        const std::string& client_address) {
  const std::string lower = users::LowerLogin(login);
  const auto now = LoginKeysT::Clock::now();
  std::vector<std::string> keys = LoginKeys().Live(client_address, lower, now);
  size_t matched = 0;
  auto user = users::CheckPasswordLogin(lower, pass, keys, client_address, &matched);
  if (keys.empty()) return user;
  const std::string& spent = user ? keys[matched] : keys.front();
  if (!LoginKeys().Spend(client_address, lower, spent, now) && user) {
    // Another answer made with the same key spent it first.
    return cust_error::Fail(cust_error::IncorrectLoginOrPassword);
  }
  return user;
}

}  // namespace

LoginReplyT Authorization(const QueryT& query, const std::string& client_address) {
  LoginReplyT reply;
  auto token = query.find("token");
  auto login = query.find("login");
  auto pass = query.find("pass");
  cust_error::Result<users::UserT> user;
  if (token != query.end()) {
    // An empty token is checked as an empty login with an empty password.
    user = token->second.empty() ? users::CheckPasswordLogin("", "", {}, client_address)
                                 : users::CheckTokenLogin(token->second, client_address);
  } else if (login != query.end() && pass == query.end()) {
    return Challenge(login->second, client_address);
  } else if (login != query.end()) {
    user = Answer(login->second, pass->second, client_address);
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
  LOG_INFO(logger::SessionLine(user->Login, "enter", client_address, "web"));
  reply.uid = *uid;
  reply.body = "{\"status\":\"ok\",\"session-uid\":\"" + *uid + "\"}";
  return reply;
}

}  // namespace korvald::web_client_api
