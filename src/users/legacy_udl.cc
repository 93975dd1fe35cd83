/*
 * Reads and writes the legacy account file: a fixed-size header (version, last ID, pass-phrase
 * field) followed by one AES-encrypted record per account. DecodeRecord and EncodeRecordV2 lay out
 * an opened record at the fixed offsets below, with NUL-padded text fields and the Ip field last;
 * version 1 records have no backup flags to read. WriteFile always writes version 2, sealing each
 * record with a key hashed from the pass phrase, and creates the file only when it does not exist
 * yet.
 */
#include "users/legacy_udl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Plenvar/zelt/crypt/aes_gcm.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/hash.h"

namespace korvald::users::legacy {

namespace {

// Text ends at the first NUL, or at the field's end when the field holds none, so a text that
// filled its field reads back whole.
std::string TextField(std::span<const uint8_t> field) {
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

// Copies at most `size` bytes; callers zero-fill the buffer first. Example: text of 5 bytes in a
// larger field takes 5 bytes and the rest stays 0; text longer than `size` loses its tail and gets
// no NUL.
void PutText(std::vector<uint8_t>& out, size_t at, size_t size, std::string_view text) {
  size_t n = std::min(size, text.size());
  std::memcpy(out.data() + at, text.data(), n);
}

// Offsets of the opened record.
constexpr size_t kId = 0;
// The ID's eight bytes come first, so the login starts at 8.
constexpr size_t kLogin = 8;
constexpr size_t kName = 263;
constexpr size_t kToken = 518;
constexpr size_t kSalt = 527;
constexpr size_t kPassword = 536;
constexpr size_t kDisabled = 568;
constexpr size_t kDeleted = 569;
constexpr size_t kFlagsV1 = 570;   // UrlGet .. DeleteTask, ten bytes
constexpr size_t kBackupV2 = 580;  // CreateBackup, DeleteBackup, ControlBackup

}  // namespace

// The pass phrase is the key field up to its first NUL.
std::string HeaderT::PassPhrase() const { return TextField(Key); }

// 0 marks a version with no known record size.
size_t RecordSize(uint64_t version) {
  if (version == 1) return kRecordSizeV1;
  if (version == 2) return kRecordSizeV2;
  return 0;
}

// Version and last ID are the two 8-byte values read with util::GetU64; Key holds every byte after
// offset 16, padding included.
HeaderT DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes) {
  HeaderT h;
  h.Version = util::GetU64(bytes.data());
  h.LastID = util::GetU64(bytes.data() + 8);
  h.Key.assign(bytes.begin() + 16, bytes.end());
  return h;
}

std::vector<uint8_t> EncodeHeader(uint64_t version, uint64_t last_id,
                                  std::string_view pass_phrase) {
  std::vector<uint8_t> out(kHeaderSize, 0);
  util::PutU64(out.data(), version);
  util::PutU64(out.data() + 8, last_id);
  PutText(out, 16, kKeyFieldSize, pass_phrase);
  return out;
}

cust_error::Result<UserT> DecodeRecord(std::span<const uint8_t> b, uint64_t version) {
  // Any version but 1 or 2 gives want 0, which always fails.
  size_t want = version == 1 ? kOpenedSizeV1 : version == 2 ? kOpenedSizeV2 : 0;
  if (want == 0 || b.size() != want) {
    return cust_error::Fail(cust_error::Error::Corruption("invalid account record size"));
  }
  UserT u;
  u.ID = util::GetU64(b.data() + kId);
  u.Login = TextField(b.subspan(kLogin, kTextFieldSize));
  u.Name = TextField(b.subspan(kName, kTextFieldSize));
  u.Token = TextField(b.subspan(kToken, kTokenSize));
  u.Salt = TextField(b.subspan(kSalt, kSaltFieldSize));
  u.Password = TextField(b.subspan(kPassword, kPasswordSize));
  u.Disabled = b[kDisabled] != 0;
  u.deleted = b[kDeleted] != 0;
  PermissionT& p = u.Permission;
  // This order must match EncodeRecordV2's array, one byte each from kFlagsV1.
  bool* flags[] = {&p.UrlGet,     &p.UrlSet,       &p.CreateUser,   &p.DeleteUser, &p.CreateBase,
                   &p.DeleteBase, &p.CreateSeries, &p.DeleteSeries, &p.CreateTask, &p.DeleteTask};
  for (size_t i = 0; i < std::size(flags); ++i) *flags[i] = b[kFlagsV1 + i] != 0;
  if (version == 2) {
    p.CreateBackup = b[kBackupV2] != 0;
    p.DeleteBackup = b[kBackupV2 + 1] != 0;
    p.ControlBackup = b[kBackupV2 + 2] != 0;
  }
  // Ip is read from the record's last kIpSize bytes, so its place follows the version's opened
  // size.
  p.Ip = TextField(b.subspan(b.size() - kIpSize, kIpSize));
  return u;
}

std::vector<uint8_t> EncodeRecordV2(const UserT& u) {
  // Zero-filled so every unused byte and the tail of each short text is NUL.
  std::vector<uint8_t> out(kOpenedSizeV2, 0);
  util::PutU64(out.data() + kId, u.ID);
  PutText(out, kLogin, kTextFieldSize, u.Login);
  PutText(out, kName, kTextFieldSize, u.Name);
  PutText(out, kToken, kTokenSize, u.Token);
  PutText(out, kSalt, kSaltFieldSize, u.Salt);
  PutText(out, kPassword, kPasswordSize, u.Password);
  out[kDisabled] = u.Disabled;
  out[kDeleted] = u.deleted;
  const PermissionT& p = u.Permission;
  const bool flags[] = {p.UrlGet,     p.UrlSet,       p.CreateUser,   p.DeleteUser, p.CreateBase,
                        p.DeleteBase, p.CreateSeries, p.DeleteSeries, p.CreateTask, p.DeleteTask};
  for (size_t i = 0; i < std::size(flags); ++i) out[kFlagsV1 + i] = flags[i];
  out[kBackupV2] = p.CreateBackup;
  out[kBackupV2 + 1] = p.DeleteBackup;
  out[kBackupV2 + 2] = p.ControlBackup;
  PutText(out, kOpenedSizeV2 - kIpSize, kIpSize, p.Ip);
  return out;
}

cust_error::Status WriteFile(const std::string& path, uint64_t last_id,
                             const std::vector<UserT>& accounts, std::string_view pass_phrase,
                             const FileOwnerT* owner) {
  std::vector<uint8_t> out = EncodeHeader(2, last_id, pass_phrase);
  // Every record is sealed separately with this same key.
  std::string key = util::CreateHash(pass_phrase);
  for (const UserT& u : accounts) {
    std::vector<uint8_t> opened = EncodeRecordV2(u);
    auto sealed = zelt::crypt::EncryptAES(
        key, std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size()));
    if (!sealed) return cust_error::Fail(sealed.error());
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  // O_EXCL makes the open fail when the path exists, leaving an existing file untouched; mode 0600
  // keeps it to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return cust_error::Fail(cust_error::Error::Io("open " + path + ": " + std::strerror(errno)));
  // Through the descriptor of the file just made: never another file put under its name.
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return cust_error::Fail(cust_error::Error::Io("chown " + path + ": " + err));
  }
  // write may store fewer bytes than asked; the loop resumes at `done` until all are written,
  // retrying after EINTR.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return cust_error::Fail(cust_error::Error::Io("write " + path + ": " + err));
    }
    done += static_cast<size_t>(n);
  }
  // fsync before close so success is reported only once the data has been flushed to storage.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return cust_error::Fail(cust_error::Error::Io("write " + path + ": " + std::strerror(errno)));
  }
  return {};
}

}  // namespace korvald::users::legacy
