// Accounts for the TCP tests: loads the process-wide registry from a fresh store holding the
// given accounts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/project.h"
#include "testing/main_folder.h"
#include "testing/test_dir.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api::testing {

using korvald::testing::MakeAccount;

class AccountsFixture : public ::testing::Test {
 protected:
  void LoadAccounts(const std::vector<users::UserT>& accounts) {
    auto db = zelt::PlenvarT::Open((dir_ / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(users::Users.Load(*db, (dir_ / "db.udl").string()));
    for (const auto& u : accounts) ASSERT_TRUE(users::Users.Set(u));
  }
  korvald::testing::TestDir dir_{"tcp"};
};

}  // namespace korvald::tcp_clien_api::testing
