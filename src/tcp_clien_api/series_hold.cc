/*
 * Connects a base by name in the velkorn::Bases registry under the sessionless key -1 and returns
 * the engine of the given record; ReleaseBase disconnects under that same key.
 */
#include "tcp_clien_api/series_hold.h"

#include "Velkorn/bases.h"
#include "cust_error/catalogue.h"

namespace korvald::tcp_clien_api {

namespace {
constexpr int64_t kSessionlessKey = -1;
}  // namespace

cust_error::Result<std::shared_ptr<velkorn::BaseT>> FindBase(const std::string& name) {
  return velkorn::Bases.Get(name);
}

cust_error::Result<std::shared_ptr<velkorn::Velkorn>> HoldBase(const std::string& name,
                                                               const velkorn::BaseT& base) {
  if (auto st = velkorn::Bases.Connect(name, kSessionlessKey); !st) {
    return cust_error::Fail(st.error());
  }
  std::shared_ptr<velkorn::Velkorn> db = base.Db();
  if (!db) {
    // Undoes the connect above, so a failed hold leaves nothing connected under -1.
    ReleaseBase(name);
    return cust_error::Fail(cust_error::BaseNotOpened);
  }
  return db;
}

void ReleaseBase(const std::string& name) {
  (void)velkorn::Bases.Disconnect(name, kSessionlessKey);
}

}  // namespace korvald::tcp_clien_api
