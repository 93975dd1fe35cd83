// LoginsT: the account registry, held in the process-wide `Users`. Accounts live in memory,
// keyed by login, and are mirrored one document per account into the sealed collection "udl"
// of the catalogue store, named by the decimal text of HashLogin (format: user.h). Every change
// goes to the store first and reaches the list only when the store took it.
//
// Load, at start-up: the stored accounts, then, while the legacy file "db.udl" exists
// (legacy_udl.h), its accounts whose logins are not stored yet (logins lower-cased on import);
// the file is deleted once every one of its accounts is in the store, so an import cut short by
// a store failure is finished by the next start. A stored account whose document cannot be read
// (damaged, or not an account) is left out and logged as an error naming the document's file;
// when none of the stored documents can be read, Load fails with the first one's error.
//
// Login checks: GetLoginSalt answers a login without an account with a salt derived from the
// login and a secret of the registry, so repeated requests cannot tell real logins from unknown
// ones; ValidateLogin compares the client's answer in constant time.
//
// Sessions hold an account by its ID together with the login they logged in with
// (account_hold.h), never by the login text alone, which a rename can hand to another account:
// Acting finds the account only while that login still names the account of that ID. Every
// change of the list raises Generation(), so that a holder looks the account up again only after
// a change.
//
// Thread-safety: every method is safe from any thread; one mutex guards the list and counters
// and is held across the store calls of Set, Create, Rename and Remove (lock order: this mutex,
// then the store's locks). Load runs before the APIs start. Generation() reads an atomic without
// the mutex; it is raised, under the mutex, after the list has changed (release; holders read it
// with acquire). Tested against the registry's own lookup of the login, comparing the ID, after
// each change (LoginsTest.HoldFollowsTheAccountByItsIdAndLogin) and after each change made by a
// concurrent writer (LoginsTest.HoldSeesConcurrentChanges).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Plenvar/zelt/zelt.h"
#include "cust_error/error.h"
#include "users/user.h"

namespace korvald::users {

class LoginsT {
 public:
  // The salt of the login challenge and the lookup's outcome: IncorrectParamLogin (with a salt of
  // the usual form) for a login without an account.
  struct SaltT {
    std::string Salt;
    cust_error::Status Err;
  };

  // Fills the registry from `db` (its "udl" collection) and the legacy file at `legacy_path`.
  cust_error::Status Load(std::shared_ptr<zelt::PlenvarT> db, const std::string& legacy_path);

  // The account of `login`, compared exactly; IncorrectUserNotFound when there is none.
  cust_error::Result<UserT> Get(const std::string& login) const;
  // The account that a session of the account `id`, logged in as `login`, acts for: the account
  // of `login` while it has that ID and is enabled. IncorrectUserNotFound once the account is
  // removed, disabled or renamed (also when another account has taken `login` since).
  cust_error::Result<UserT> Acting(uint64_t id, const std::string& login) const;
  // Whether `bound` (the account as a session proved it) still stands: Acting finds it, and it
  // keeps the password hash it had. A session that a client can take up again without the
  // password (a parked TCP session, a web session uid) is valid only while this holds.
  bool CredentialsHold(const UserT& bound) const;
  // Raised after every change of the accounts (load, creation, update, rename, removal).
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // A copy of every account by login.
  std::map<std::string, UserT> GetLogins() const;
  size_t Count() const;

  // Creates the account, or replaces the stored account of the same login (keeping its Offset).
  // Neither lower-cases the login nor assigns ID.
  cust_error::Status Set(const UserT& user);
  // Creates a new account in one hold of the mutex: IncorrectUserExist when the login is taken;
  // otherwise ID from LastID (1 when it is 0), stored, and LastID raised. Returns the account.
  cust_error::Result<UserT> Create(UserT user);
  // Moves the account of `old_login` to `changed.Login` with the fields of `changed`:
  // IncorrectUserNotFound for an unknown old login, IncorrectUserExist when the new login is
  // taken. The new document is stored before the old one is removed; when the removal fails the
  // new document is taken out again and the registry is unchanged.
  cust_error::Status Rename(const std::string& old_login, const UserT& changed);
  // Deletes the account of `login`; IncorrectUserNotFound when there is none.
  cust_error::Status Remove(const std::string& login);

  SaltT GetLoginSalt(std::string_view login) const;
  // `pass` is the client's answer, `salt` the one-time key sent for this attempt.
  cust_error::Result<UserT> ValidateLogin(std::string_view login, std::string_view pass,
                                          std::string_view salt) const;
  cust_error::Result<UserT> ValidateToken(std::string_view token) const;

  uint64_t LastID() const;
  uint64_t Version() const;
  std::vector<int64_t> Deleted() const;

 private:
  // REQUIRES: mtx_ held.
  cust_error::Status SetLocked(const UserT& user);
  cust_error::Status ImportLegacyLocked(const std::string& legacy_path,
                                        const std::map<std::string, UserT>& stored);
  std::string FakeSaltLocked(std::string_view lower_login) const;
  cust_error::Result<UserT> ActingLocked(uint64_t id, const std::string& login) const;
  // REQUIRES: mtx_ held, after the list changed.
  void ChangedLocked() { generation_.fetch_add(1, std::memory_order_release); }

  mutable std::mutex mtx_;
  // Guarded by mtx_.
  std::shared_ptr<zelt::PlenvarT> db_;
  uint64_t last_id_ = 0;
  uint64_t version_ = 0;
  std::vector<uint8_t> hkey_;  // the legacy header's key field; zeroed once the records are open
  std::map<std::string, UserT> list_;
  std::vector<int64_t> deleted_;
  std::vector<uint8_t> salt_secret_;  // derived from the account store key at Load
  // Written under mtx_, read without it.
  std::atomic<uint64_t> generation_{0};
};

// The process-wide registry.
extern LoginsT Users;

// The start-up entry: Users.Load with the catalogue store and "db.udl" in the main folder.
cust_error::Status Load();

}  // namespace korvald::users
