// A fresh main folder for tests that act as the server does: the catalogue store opened into the
// project record, the accounts "admin" (every flag) and "plain" (none), the process-wide base
// registry initialised on it, and helpers that make a base and its series. Every case starts with
// an empty registry and ends with its bases closed.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/bases.h"
// The tests look at the engine's internals too: its catalogue and block layer.
#include "Velkorn/blocks.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "project/project.h"
#include "testing/test_dir.h"
#include "users/logins.h"

namespace korvald::testing {

inline users::UserT MakeAccount(const std::string& login, const std::string& password) {
  users::UserT u;
  u.ID = 1;
  u.Login = login;
  u.Salt = users::NewSalt();
  u.Password = users::PasswordHash(password, u.Salt);
  return u;
}

inline void PermissionAll(users::PermissionT& p) {
  p.UrlGet = p.UrlSet = p.CreateUser = p.DeleteUser = p.CreateSeries = p.DeleteSeries = true;
  p.CreateBase = p.DeleteBase = p.CreateTask = p.DeleteTask = true;
  p.CreateBackup = p.ControlBackup = p.DeleteBackup = true;
}

class MainFolderFixture : public ::testing::Test {
 protected:
  explicit MainFolderFixture(const char* hint = "main") : dir_(hint) {}

  void SetUp() override {
    saved_main_ = config::MainPath;
    saved_db_path_ = config::Cfg.DbPath();
    config::MainPath = dir_.str() + "/";
    config::Cfg.SetDbPath((dir_ / "db").string());
    auto db = zelt::PlenvarT::Open((dir_ / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    ASSERT_TRUE(db.has_value());
    project::Prj.DB = *db;
    users::UserT admin = MakeAccount("admin", "pw");
    PermissionAll(admin.Permission);
    users::UserT plain = MakeAccount("plain", "pw");
    plain.ID = 2;
    ASSERT_TRUE(users::Users.Load(*db, (dir_ / "db.udl").string()));
    ASSERT_TRUE(users::Users.Set(admin));
    ASSERT_TRUE(users::Users.Set(plain));
    ResetBases();
    ASSERT_TRUE(velkorn::Bases.Init());
  }
  void TearDown() override {
    ResetBases();
    project::Prj.DB.reset();
    config::MainPath = saved_main_;
    config::Cfg.SetDbPath(saved_db_path_);
  }

  // Makes a base in the registry (not opened) with room for `rows` rows per block.
  void MakeBase(const std::string& name, int64_t rows = 4, const std::string& fsType = "fs") {
    velkorn::BaseRecordT r;
    r.Name = name;
    r.Path = (dir_ / "db" / name).string();
    r.FsType = fsType;
    r.DataSize = rows;
    r.DbSize = "64mb";
    ASSERT_TRUE(velkorn::Bases.Add(r));
  }

  // Adds a series of `type` to an open base.
  static void AddSeries(velkorn::Velkorn& db, int64_t id, int64_t type = velkorn::LINT,
                        const std::string& name = "") {
    velkorn::SeriesT s;
    s.Id = id;
    s.Type = type;
    s.Name = name.empty() ? "s" + std::to_string(id) : name;
    ASSERT_TRUE(db.Series().Add(s));
  }

  TestDir dir_;

 private:
  static void ResetBases() {
    (void)velkorn::Bases.Dispose();
    std::unique_lock lk(velkorn::Bases.mtx);
    velkorn::Bases.List.clear();
  }
  std::string saved_main_, saved_db_path_;
};

}  // namespace korvald::testing
