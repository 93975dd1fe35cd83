// A main folder for the TCP command tests (see testing/main_folder.h), with the process-wide base
// registry wired to the TCP API's holdings. Every case starts with empty registries and ends with
// its bases closed.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/bases.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "project/project.h"
#include "tcp_clien_api/accounts.h"
#include "tcp_clien_api/dbs.h"
#include "tcp_clien_api/engine_registry.h"
#include "testing/main_folder.h"
#include "testing/test_dir.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api::testing {

class BaseFixture : public korvald::testing::MainFolderFixture {
 protected:
  BaseFixture() : MainFolderFixture("tcpbase") {}

  void SetUp() override {
    MainFolderFixture::SetUp();
    DBs().TEST_Clear();
    DBs().SetRegistry(EngineRegistry());
  }
  void TearDown() override {
    MainFolderFixture::TearDown();
    DBs().TEST_Clear();
    DBs().SetRegistry(nullptr);
  }

  // Opens the base through the TCP API's registry (as a session would) and returns its engine;
  // the holding is released at the end of the case.
  EnginePtr OpenBase(const std::string& name) {
    auto key = DBs().Connect(name);
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().Message());
    if (!key) return nullptr;
    auto db = DBs().Get(*key);
    return db ? *db : nullptr;
  }

  static void PermissionAll(users::PermissionT& p) { korvald::testing::PermissionAll(p); }
};

}  // namespace korvald::tcp_clien_api::testing
