#include "web_client_api/web_api.h"

#include "Velkorn/Config/cfg.h"
#include "web_client_api/account_watch.h"
#include "web_client_api/http_server.h"
#include "web_client_api/uid_store.h"

namespace korvald::web_client_api {

std::string MainVersion;

cust_error::Status Start() {
  SessionsKey().Clear();
  StartAccountWatch();
  config::WebClientApiT web = config::Cfg.WebClientApi();
  std::string host = web.Address.empty() ? config::Cfg.Address() : web.Address;
  return StartHttp(host, web.Port == 0 ? 7779 : web.Port);
}

void Stop() {
  StopHttp();
  StopAccountWatch();
}

}  // namespace korvald::web_client_api
