// UserT and PermissionT: one user account and its permission flags, as the account registry
// (logins.h) holds them and as the accounts collection "udl" stores them.
//
// Stored form: one MessagePack map per account keyed by the `db` names below (the JSON form uses
// the same names), fields in declaration order, "permission" a nested map of the fourteen flag
// keys. The private deleted mark is never stored.
//
// The login hash scheme:
//   Password = md5hex(password text + Salt)                       (32 lower-case hex digits)
//   answer   = md5hex(Password + key)                             (what a client sends)
// where the key is the one-time key of the login challenge (login_key.h).
//
// Thread-safety: plain values; NewSalt and HashLoginOf may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Plenvar/structs/structs.h"

namespace korvald::users {

struct PermissionT {
  bool UrlGet = false;
  bool UrlSet = false;
  bool CreateUser = false;    // may create and change accounts
  bool DeleteUser = false;    // may remove accounts
  bool CreateSeries = false;  // may create and change series and write rows
  bool DeleteSeries = false;  // may remove series and rows
  bool CreateBase = false;    // may create and change bases
  bool DeleteBase = false;    // may remove bases
  bool CreateTask = false;
  bool DeleteTask = false;
  bool CreateBackup = false;   // may create and change backup and restore tasks and schedules
  bool ControlBackup = false;  // may start, stop and pause tasks and schedules
  bool DeleteBackup = false;   // may remove tasks and schedules
  std::string Ip;              // an address note of the account

  bool operator==(const PermissionT&) const = default;

  static const zelt::structs::FieldList<PermissionT>& Fields();
};

struct UserT {
  int64_t Offset = 0;  // position of the record in the legacy file it came from, else 0
  uint64_t ID = 0;
  std::string Login;
  uint64_t HashLogin = 0;  // xxHash64 (seed 0) of Login; its decimal text names the document
  std::string Name;
  std::string Token;     // logs the account in without a password; only imported accounts have one
  std::string Password;  // md5hex(password text + Salt)
  std::string Salt;      // 9 characters (NewSalt)
  PermissionT Permission;
  bool Disabled = false;
  bool deleted = false;  // a deleted record met in a legacy file; never stored

  bool operator==(const UserT&) const = default;

  static const zelt::structs::FieldList<UserT>& Fields();
};

// The filler a salt starts from; the short id is copied over its start.
inline constexpr std::string_view kSaltFiller = "4817263qz";
inline constexpr size_t kSaltSize = 9;

// A new 9-character salt: a GenSUid "f" id followed by the filler's tail.
std::string NewSalt();
// The salt form of an arbitrary short id (the id's first 9 characters, padded by the filler).
std::string SaltFromId(std::string_view id);

// xxHash64 of the login's bytes with seed 0.
uint64_t HashLoginOf(std::string_view login);

// md5hex(password + salt): the stored password hash.
std::string PasswordHash(std::string_view password, std::string_view salt);

// The ASCII lower-case form of a login.
std::string LowerLogin(std::string_view login);

}  // namespace korvald::users
