/*
 * Adapts velkorn::Bases to BaseRegistryI: Connect joins a named base and returns its engine
 * object, and Disconnect leaves it, both under one fixed key.
 */
#include "tcp_clien_api/engine_registry.h"

#include "Velkorn/bases.h"
#include "cust_error/catalogue.h"

namespace korvald::tcp_clien_api {
namespace {

// Every join and leave here passes this key, including the undo inside Connect.
constexpr int64_t kSessionlessKey = -1;

class EngineRegistryT final : public BaseRegistryI {
 public:
  cust_error::Result<EnginePtr> Connect(const std::string& name) override {
    if (auto st = velkorn::Bases.Connect(name, kSessionlessKey); !st) {
      return cust_error::Fail(st.error());
    }
    auto base = velkorn::Bases.Get(name);
    EnginePtr db = base ? (*base)->Db() : nullptr;
    if (!db) {
      (void)velkorn::Bases.Disconnect(name, kSessionlessKey);
      return cust_error::Fail(cust_error::BaseNotOpened);
    }
    return db;
  }
  cust_error::Status Disconnect(const std::string& name, cust_error::Status* closed) override {
    return velkorn::Bases.Disconnect(name, kSessionlessKey, closed);
  }
};

}  // namespace

std::shared_ptr<BaseRegistryI> EngineRegistry() { return std::make_shared<EngineRegistryT>(); }

}  // namespace korvald::tcp_clien_api
