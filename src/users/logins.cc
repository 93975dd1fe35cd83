/*
 * Keeps the accounts in memory as an ordered map from lower-cased login to UserT, mirrored in a
 * store collection whose documents are keyed by the login's hash. Load fills the map from the
 * store and derives the secret for unknown logins' salts. It then imports the legacy account file
 * if one exists, and deletes the file. Each change writes the store first and touches the map only
 * after the store accepted it, then calls ChangedLocked. Members without Locked in their name take
 * mtx_; the Locked ones run under a caller's lock. Password and token comparisons take constant
 * time.
 */
#include "users/logins.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Plenvar/zelt/load_all.h"
#include "Velkorn/Util/cipher.h"
#include "Velkorn/Util/hash.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/printable.h"
#include "cust_error/catalogue.h"
#include "project/project.h"
#include "users/legacy_udl.h"

namespace korvald::users {

// The process-wide registry, filled by Load() at the end of this file and read by the login
// checks.
LoginsT Users;

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

constexpr std::string_view kCollection = project::kUsersCollection;

std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, std::string_view data) {
  // The buffer starts at the largest digest size and is cut to the length HMAC reports, 32 bytes
  // for SHA-256.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the length can show in the timing. CRYPTO_memcmp's
  // time does not depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The whole legacy file, or the system's error.
Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(Error::Io("open " + path + ": " + std::strerror(errno)));
  std::vector<uint8_t> data;
  uint8_t chunk[8192];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Fail(Error::Io("read " + path + ": read error"));
  return data;
}

}  // namespace

Status LoginsT::Load(std::shared_ptr<zelt::PlenvarT> db, const std::string& legacy_path) {
  // mtx_ is held for the whole load, so no check sees a half-filled map.
  std::lock_guard lk(mtx_);
  db_ = std::move(db);
  // db_ is replaced even by a null pointer, and later store operations then refuse with this same
  // error.
  if (!db_) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  {
    // The secret behind the salts of unknown logins: derived from the account store key, so it
    // is stable across restarts and never stored; a random one when the store has no key.
    std::string key = db_->options().CalcOption(kCollection).SecureKey;
    std::vector<uint8_t> k(key.empty() ? 32 : key.size());
    if (key.empty()) {
      // Without a store key, 32 random bytes are used instead, so fake salts change at every
      // restart.
      RAND_bytes(k.data(), static_cast<int>(k.size()));
    } else {
      std::memcpy(k.data(), key.data(), key.size());
    }
    salt_secret_ = HmacSha256(k, "korvald login salt");
    // Both copies of the key are wiped once the secret is derived.
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(k.data(), k.size());
  }

  auto loaded = zelt::LoadAll<UserT>(*db_, std::string(kCollection));
  if (!loaded) return Fail(loaded.error());
  list_.clear();
  // An account whose document cannot be read is left out (nobody can log in with it; its
  // document stays as it is, and a new account of that login cannot be stored over it). When no
  // stored account can be read at all, the store's key is the likelier fault: start-up stops.
  for (const auto& d : loaded->damaged) LOG_ERROR(d.Err.Message() + " (account left out)");
  if (loaded->items.empty() && !loaded->damaged.empty()) {
    return Fail(loaded->damaged.front().Err);
  }
  for (auto& [key, u] : loaded->items) {
    // Two documents with the same login stop the whole load.
    if (list_.count(u.Login)) return Fail(cust_error::IncorrectUserExist);
    // last_id_ ends one past the highest stored ID: IDs 3 and 7 leave it at 8.
    if (u.ID + 1 > last_id_) last_id_ = u.ID + 1;
    list_[u.Login] = std::move(u);
  }
  ChangedLocked();
  std::error_code ec;
  Status st;
  // An error while checking the path counts as no file, and the import is skipped.
  if (std::filesystem::exists(legacy_path, ec)) {
    // A snapshot of the accounts read from the store, which the import must never overwrite.
    std::map<std::string, UserT> stored = list_;
    st = ImportLegacyLocked(legacy_path, stored);
    ChangedLocked();
  }
  // Without a legacy file, st is the empty, successful status.
  return st;
}

Status LoginsT::ImportLegacyLocked(const std::string& legacy_path,
                                   const std::map<std::string, UserT>& stored) {
  auto data = ReadFile(legacy_path);
  if (!data) return Fail(data.error());
  // A file shorter than the header fails before any state changes.
  if (data->size() < legacy::kHeaderSize) {
    return Fail(Error::Io("read " + legacy_path + ": unexpected EOF"));
  }
  legacy::HeaderT h = legacy::DecodeHeader(
      std::span<const uint8_t, legacy::kHeaderSize>(data->data(), legacy::kHeaderSize));
  // version_ and the raised last_id_ stay set even if the import fails later.
  version_ = h.Version;
  if (h.LastID > last_id_) last_id_ = h.LastID;
  hkey_ = h.Key;
  std::string phrase = h.PassPhrase();

  // Accounts of the file that are not stored yet, in file order.
  std::vector<UserT> fresh;
  std::map<std::string, bool> seen;  // lower-cased logins of the file's records
  // An unknown version gives 0, so the loop reads no record. The loop condition also ignores a
  // trailing part shorter than a record: a version-2 file of 271 + 2 × 626 + 10 bytes yields two
  // records and leaves 10 bytes unread.
  size_t rec_size = legacy::RecordSize(h.Version);
  Status result;
  for (size_t pos = legacy::kHeaderSize; rec_size != 0 && pos + rec_size <= data->size();
       pos += rec_size) {
    // A record that fails to open stops the whole import, and nothing from the file is stored.
    auto opened = util::Decrypt(std::span<const uint8_t>(data->data() + pos, rec_size), phrase);
    if (!opened) {
      result = Fail(opened.error());
      break;
    }
    auto u = legacy::DecodeRecord(*opened, h.Version);
    OPENSSL_cleanse(opened->data(), opened->size());
    if (!u) {
      result = Fail(u.error());
      break;
    }
    u->Login = LowerLogin(u->Login);
    // Version-2 records keep their byte position in the file, for example 897 (271 + 626) for the
    // second record; version-1 records get 0.
    u->Offset = h.Version == 2 ? static_cast<int64_t>(pos) : 0;
    // Logins are compared after lower-casing, so "Ann" and "ann" in one file clash. A record
    // marked deleted still claims its login.
    if (seen.count(u->Login)) {
      result = Fail(cust_error::IncorrectUserExist);
      break;
    }
    seen[u->Login] = true;
    const std::string named = "legacy account file " + legacy_path + ": ";
    const std::string login = logger::Printable(u->Login);
    if (u->deleted) {
      // Positions of deleted records are kept for Deleted().
      deleted_.push_back(static_cast<int64_t>(pos));
      LOG_INFO(named + "account \"" + login + "\" is marked deleted: not imported");
      continue;
    }
    // An import never changes a stored account (imported by an earlier start, or made since).
    if (stored.count(u->Login)) {
      LOG_WARNING(named + "login \"" + login +
                  "\" exists: not imported, nothing of the stored account changed");
      continue;
    }
    if (u->ID + 1 > last_id_) last_id_ = u->ID + 1;
    u->HashLogin = HashLoginOf(u->Login);
    fresh.push_back(std::move(*u));
  }
  // The pass phrase has done its work.
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // The key field's copy in hkey_ is zeroed too; only version_ and last_id_ keep anything from the
  // header.
  std::fill(hkey_.begin(), hkey_.end(), uint8_t{0});
  OPENSSL_cleanse(data->data(), data->size());
  if (!result) return result;

  // A file that adds nothing to an empty registry would leave no account at all, so start-up fails
  // and the file stays in place.
  if (list_.empty() && fresh.empty()) return Fail(cust_error::MainConfigBroken);
  for (const UserT& u : fresh) {
    // A failed insert stops here with the file kept. The accounts already inserted are in the
    // store, so a later start skips them as existing.
    if (auto st = db_->NewInsert().To(std::string(kCollection)).Insert(u); !st) {
      return Fail(st.error());
    }
    list_[u.Login] = u;
    LOG_INFO("legacy account file " + legacy_path + ": account \"" + logger::Printable(u.Login) +
             "\" imported");
  }
  std::error_code ec;
  // remove returns false with no error code when the file is already gone. A failure to remove is
  // logged but does not fail the import.
  if (!std::filesystem::remove(legacy_path, ec) || ec) {
    LOG_ERROR("remove " + legacy_path + ": " + (ec ? ec.message() : "no such file or directory"));
  }
  return {};
}

Result<UserT> LoginsT::Get(const std::string& login) const {
  std::lock_guard lk(mtx_);
  auto it = list_.find(login);
  if (it == list_.end()) return Fail(cust_error::IncorrectUserNotFound);
  return it->second;
}

// An acting account must still exist under its login with the same ID and must not be disabled. A
// renamed, recreated or disabled account fails with IncorrectUserNotFound.
Result<UserT> LoginsT::ActingLocked(uint64_t id, const std::string& login) const {
  auto it = list_.find(login);
  if (it == list_.end() || it->second.ID != id || it->second.Disabled) {
    return Fail(cust_error::IncorrectUserNotFound);
  }
  return it->second;
}

Result<UserT> LoginsT::Acting(uint64_t id, const std::string& login) const {
  std::lock_guard lk(mtx_);
  return ActingLocked(id, login);
}

bool LoginsT::CredentialsHold(const UserT& bound) const {
  std::lock_guard lk(mtx_);
  // The stored password hash must also be unchanged, so a password change ends sessions bound to
  // the old one.
  auto u = ActingLocked(bound.ID, bound.Login);
  return u && u->Password == bound.Password;
}

std::map<std::string, UserT> LoginsT::GetLogins() const {
  std::lock_guard lk(mtx_);
  return list_;
}

size_t LoginsT::Count() const {
  std::lock_guard lk(mtx_);
  return list_.size();
}

Status LoginsT::Set(const UserT& user) {
  std::lock_guard lk(mtx_);
  return SetLocked(user);
}

Status LoginsT::SetLocked(const UserT& user) {
  if (!db_) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  UserT copy = user;
  // HashLogin is always recomputed from Login, so the document key follows the login whatever the
  // caller passed.
  copy.HashLogin = HashLoginOf(copy.Login);
  auto it = list_.find(copy.Login);
  if (it != list_.end()) {
    // An existing account keeps its Offset and is updated through its hash key.
    copy.Offset = it->second.Offset;
    auto st = db_->NewUpdate()
                  .To(std::string(kCollection))
                  .PKs({std::to_string(copy.HashLogin)})
                  .FieldSet(zelt::structs::Map(copy))
                  .Update();
    if (!st) return st;
    it->second = std::move(copy);
    ChangedLocked();
    return {};
  }
  if (auto st = db_->NewInsert().To(std::string(kCollection)).Insert(copy); !st) return st;
  list_[copy.Login] = std::move(copy);
  ChangedLocked();
  return {};
}

Result<UserT> LoginsT::Create(UserT user) {
  std::lock_guard lk(mtx_);
  if (list_.count(user.Login)) return Fail(cust_error::IncorrectUserExist);
  // IDs start at 1. last_id_ advances only after the store accepted the account, so a failed
  // create uses up no ID.
  if (last_id_ == 0) last_id_ = 1;
  user.ID = last_id_;
  user.Offset = 0;
  if (auto st = SetLocked(user); !st) return Fail(st.error());
  ++last_id_;
  // Returns the map's copy, with HashLogin set.
  return list_.at(user.Login);
}

Status LoginsT::Rename(const std::string& old_login, const UserT& changed) {
  std::lock_guard lk(mtx_);
  if (!db_) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  auto old = list_.find(old_login);
  if (old == list_.end()) return Fail(cust_error::IncorrectUserNotFound);
  if (list_.count(changed.Login)) return Fail(cust_error::IncorrectUserExist);
  UserT copy = changed;
  copy.HashLogin = HashLoginOf(copy.Login);
  copy.Offset = old->second.Offset;
  // The new document is inserted before the old one is removed, so the account is never missing
  // from the store. If the removal fails, the new document is removed again, and a failed undo is
  // only logged. Renaming to the same login fails as an existing account.
  if (auto st = db_->NewInsert().To(std::string(kCollection)).Insert(copy); !st) return st;
  uint64_t old_hash = HashLoginOf(old->second.Login);
  auto removed =
      db_->NewRemove().From(std::string(kCollection)).PKs({std::to_string(old_hash)}).Remove();
  if (!removed) {
    auto undo = db_->NewRemove()
                    .From(std::string(kCollection))
                    .PKs({std::to_string(copy.HashLogin)})
                    .Remove();
    if (!undo)
      LOG_ERROR("rename of account " + logger::Printable(old_login) +
                " not undone: " + undo.error().Message());
    return Fail(removed.error());
  }
  list_.erase(old);
  list_[copy.Login] = std::move(copy);
  ChangedLocked();
  return {};
}

Status LoginsT::Remove(const std::string& login) {
  std::lock_guard lk(mtx_);
  if (!db_) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  auto it = list_.find(login);
  if (it == list_.end()) return Fail(cust_error::IncorrectUserNotFound);
  // The document is named by the login's true hash, whatever the held record says.
  uint64_t hash = HashLoginOf(it->second.Login);
  auto removed =
      db_->NewRemove().From(std::string(kCollection)).PKs({std::to_string(hash)}).Remove();
  if (!removed) return Fail(removed.error());
  list_.erase(it);
  ChangedLocked();
  return {};
}

std::string LoginsT::FakeSaltLocked(std::string_view lower_login) const {
  std::vector<uint8_t> mac = HmacSha256(salt_secret_, lower_login);
  uint64_t v = 0;
  // The first 8 HMAC bytes are read big-endian into v. One unknown login therefore always gets the
  // same salt while salt_secret_ is unchanged, and different logins get unrelated salts.
  for (size_t i = 0; i < 8 && i < mac.size(); ++i) v = (v << 8) | mac[i];
  // The same form as NewSalt: "f" and the decimal text of a number below 10^8.
  return SaltFromId("f" + std::to_string(v % 100000000u));
}

LoginsT::SaltT LoginsT::GetLoginSalt(std::string_view login) const {
  std::string lower = LowerLogin(login);
  std::lock_guard lk(mtx_);
  auto it = list_.find(lower);
  if (it != list_.end()) return {it->second.Salt, {}};
  // A salt is returned in both cases; for an unknown login the error comes together with the fake
  // salt.
  return {FakeSaltLocked(lower), Fail(cust_error::IncorrectParamLogin)};
}

Result<UserT> LoginsT::ValidateLogin(std::string_view login, std::string_view pass,
                                     std::string_view salt) const {
  std::string lower = LowerLogin(login);
  std::lock_guard lk(mtx_);
  auto it = list_.find(lower);
  // Here salt is the one-time key, and pass must equal the hash of the stored password hash
  // followed by that key.
  if (it == list_.end()) return Fail(cust_error::IncorrectLoginOrPassword);
  // A disabled account is refused with IncorrectUserNotFound before any comparison, which makes
  // CheckPasswordLogin stop trying further keys.
  if (it->second.Disabled) return Fail(cust_error::IncorrectUserNotFound);
  std::string text = it->second.Password;
  text.append(salt);
  if (!ConstantTimeEqual(util::CreateHash(text), pass)) {
    return Fail(cust_error::IncorrectLoginOrPassword);
  }
  return it->second;
}

Result<UserT> LoginsT::ValidateToken(std::string_view token) const {
  // An empty token is refused first, so accounts with an empty Token never match.
  if (token.empty()) return Fail(cust_error::IncorrectUserToken);
  std::lock_guard lk(mtx_);
  // The scan runs in login order and stops at the first match; a disabled match is refused.
  for (const auto& [login, u] : list_) {
    if (!ConstantTimeEqual(u.Token, token)) continue;
    if (u.Disabled) return Fail(cust_error::IncorrectUserNotFound);
    return u;
  }
  return Fail(cust_error::IncorrectUserToken);
}

uint64_t LoginsT::LastID() const {
  std::lock_guard lk(mtx_);
  return last_id_;
}

uint64_t LoginsT::Version() const {
  std::lock_guard lk(mtx_);
  return version_;
}

std::vector<int64_t> LoginsT::Deleted() const {
  std::lock_guard lk(mtx_);
  return deleted_;
}

// The legacy file name is a relative path, so the file is looked for in the working directory.
Status Load() { return Users.Load(project::Prj.DB, std::string(legacy::kFileName)); }

}  // namespace korvald::users
