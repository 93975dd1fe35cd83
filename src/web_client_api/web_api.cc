#include "web_client_api/web_api.h"

#include "Velkorn/Config/cfg.h"
#include "users/account_watch.h"
#include "users/logins.h"
#include "web_client_api/http_server.h"
#include "web_client_api/uid_store.h"

namespace korvald::web_client_api {

std::string MainVersion;

namespace {

// The session uids' sweep in the account watch.
uint64_t uid_sweep = 0;

}  // namespace

cust_error::Status Start() {
  SessionsKey().Clear();
  // A uid is dropped once its account is removed, disabled or renamed, or has another password
  // than when the uid was issued.
  uid_sweep = users::AccountWatch().AddSweep([] {
    SessionsKey().DropUnusable(
        [](const users::UserT& bound) { return users::Users.CredentialsHold(bound); });
  });
  config::WebClientApiT web = config::Cfg.WebClientApi();
  std::string host = web.Address.empty() ? config::Cfg.Address() : web.Address;
  return StartHttp(host, web.Port == 0 ? 7779 : web.Port);
}

void Stop() {
  StopHttp();
  users::AccountWatch().RemoveSweep(uid_sweep);
}

}  // namespace korvald::web_client_api
