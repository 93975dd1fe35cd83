/*
 * Implements the account record's field lists and the helpers for salts, login hashes, password
 * hashes and lower-cased logins. Each Fields() builds its list once in a function-local static.
 * SaltFromId, HashLoginOf, PasswordHash and LowerLogin depend only on their arguments, so any
 * thread may call them.
 */
#include "users/user.h"

#include <xxhash.h>

#include <cctype>

#include "Velkorn/Util/gen_suid.h"
#include "Velkorn/Util/hash.h"

namespace korvald::users {

using zelt::structs::Field;
using zelt::structs::FieldList;

const FieldList<PermissionT>& PermissionT::Fields() {
  // The static is initialised once, on the first call, and the language makes that initialisation
  // thread-safe; every later call returns the same list.
  static const FieldList<PermissionT> f(
      Field("UrlGet", "url_get", &PermissionT::UrlGet),
      Field("UrlSet", "url_set", &PermissionT::UrlSet),
      Field("CreateUser", "create_user", &PermissionT::CreateUser),
      Field("DeleteUser", "delete_user", &PermissionT::DeleteUser),
      Field("CreateSeries", "create_series", &PermissionT::CreateSeries),
      Field("DeleteSeries", "delete_series", &PermissionT::DeleteSeries),
      Field("CreateBase", "create_base", &PermissionT::CreateBase),
      Field("DeleteBase", "delete_base", &PermissionT::DeleteBase),
      Field("CreateTask", "create_task", &PermissionT::CreateTask),
      Field("DeleteTask", "delete_task", &PermissionT::DeleteTask),
      Field("CreateBackup", "create_backup", &PermissionT::CreateBackup),
      Field("ControlBackup", "control_backup", &PermissionT::ControlBackup),
      Field("DeleteBackup", "delete_backup", &PermissionT::DeleteBackup),
      Field("Ip", "ip", &PermissionT::Ip));
  return f;
}

const FieldList<UserT>& UserT::Fields() {
  // Each entry pairs a member with its name and its key in the stored form; deleted alone has "-"
  // in place of a key.
  static const FieldList<UserT> f(
      Field("Offset", "offset", &UserT::Offset), Field("ID", "id", &UserT::ID),
      Field("Login", "login", &UserT::Login), Field("HashLogin", "hashLogin", &UserT::HashLogin),
      Field("Name", "name", &UserT::Name), Field("Token", "token", &UserT::Token),
      Field("Password", "password", &UserT::Password), Field("Salt", "salt", &UserT::Salt),
      Field("Permission", "permission", &UserT::Permission),
      Field("Disabled", "disabled", &UserT::Disabled), Field("deleted", "-", &UserT::deleted));
  return f;
}

std::string SaltFromId(std::string_view id) {
  std::string salt(kSaltFiller);
  // At most kSaltSize characters are copied over a filler of that same length, so every salt is 9
  // characters: an id "abcde" gives "abcde63qz", and a longer id is cut after its ninth character.
  size_t n = std::min(id.size(), kSaltSize);
  salt.replace(0, n, id.substr(0, n));
  return salt;
}

std::string NewSalt() { return SaltFromId(util::GenSUid("f")); }

// Hashes the raw bytes, so logins that differ only in case get different hashes.
uint64_t HashLoginOf(std::string_view login) { return XXH64(login.data(), login.size(), 0); }

std::string PasswordHash(std::string_view password, std::string_view salt) {
  std::string text;
  text.reserve(password.size() + salt.size());
  // The password comes before the salt; swapping them would change every stored hash.
  text.append(password).append(salt);
  return util::CreateHash(text);
}

namespace {

// Lower case of one code point for the scripts logins are written in: ASCII, Latin-1 and
// Cyrillic. Other code points stay as they are.
uint32_t LowerRune(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  // Cyrillic capitals 0x410–0x42F move up by 0x20 and 0x400–0x40F by 0x50 (0x414 becomes 0x434,
  // 0x401 becomes 0x451); 0xD7 inside the Latin-1 range is left as it is.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

}  // namespace

std::string LowerLogin(std::string_view login) {
  std::string out;
  out.reserve(login.size());
  size_t i = 0;
  while (i < login.size()) {
    auto b0 = static_cast<unsigned char>(login[i]);
    // Two-byte sequences cover every code point LowerRune changes beyond ASCII.
    if ((b0 & 0xE0) == 0xC0 && i + 1 < login.size() &&
        (static_cast<unsigned char>(login[i + 1]) & 0xC0) == 0x80) {
      // Decodes the pair, for example D0 94 into 0x414, which is lowered to 0x434 and written back
      // as D0 B4; every lowered value stays below 0x800, so two bytes are always enough.
      uint32_t r = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(login[i + 1]) & 0x3Fu);
      uint32_t l = LowerRune(r);
      out.push_back(static_cast<char>(0xC0 | (l >> 6)));
      out.push_back(static_cast<char>(0x80 | (l & 0x3F)));
      i += 2;
      continue;
    }
    // Other bytes are copied unchanged: the bytes of longer sequences, stray continuation bytes,
    // and a lead byte without its continuation byte. Only ASCII A–Z are lowered here.
    out.push_back(static_cast<char>(b0 < 0x80 ? LowerRune(b0) : b0));
    ++i;
  }
  return out;
}

}  // namespace korvald::users
