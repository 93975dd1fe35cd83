// The legacy account file "db.udl": read once at start-up when the accounts collection is empty
// (logins.h), written only by the first-administrator tool (tools/korvald_adduser.cc).
//
// File layout (big-endian):
//   offset 0    8 bytes    version: 1 or 2, unsigned (any other version holds no readable record)
//   offset 8    8 bytes    LastID, unsigned
//   offset 16   255 bytes  key field: the records' pass phrase, ended by its first zero byte (or
//                          filling the field)
//   offset 271  records    623 (version 1) or 626 (version 2) bytes each, to the end of the file;
//                          a trailing part shorter than a record is ignored
// Each record is sealed as util::Decrypt opens it: 12-byte nonce, ciphertext, 16-byte tag, under
// the key md5hex(pass phrase). The pass phrase travels in the file's own header: the sealing
// proves only that a record is whole, it does not keep the accounts secret from whoever can read
// the file (the server deletes the file once it has imported it).
//
// Opened record (595 bytes in version 1, 598 in version 2); texts end at their first zero byte or
// fill their field; a flag is true when its byte is not zero:
//   0 ID (8, unsigned)  8 Login (255)  263 Name (255)  518 Token (9)  527 Salt (9)
//   536 Password (32)  568 Disabled  569 deleted mark  570 UrlGet  571 UrlSet  572 CreateUser
//   573 DeleteUser  574 CreateBase  575 DeleteBase  576 CreateSeries  577 DeleteSeries
//   578 CreateTask  579 DeleteTask  version 2 only: 580 CreateBackup  581 DeleteBackup
//   582 ControlBackup;  Ip: the last 15 bytes (from 580 in version 1, 583 in version 2)
// A version-1 record has no backup flags (false).
//
// Thread-safety: pure functions (WriteFile touches only its own file).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cust_error/error.h"
#include "users/user.h"

namespace korvald::users::legacy {

inline constexpr std::string_view kFileName = "db.udl";

inline constexpr size_t kKeyFieldSize = 255;
inline constexpr size_t kHeaderSize = 8 + 8 + kKeyFieldSize;  // 271
inline constexpr size_t kSealOverhead = 12 + 16;              // nonce and tag
inline constexpr size_t kOpenedSizeV1 = 595;
inline constexpr size_t kOpenedSizeV2 = 598;
inline constexpr size_t kRecordSizeV1 = kOpenedSizeV1 + kSealOverhead;  // 623
inline constexpr size_t kRecordSizeV2 = kOpenedSizeV2 + kSealOverhead;  // 626

inline constexpr size_t kTextFieldSize = 255;  // Login, Name
inline constexpr size_t kTokenSize = 9;
inline constexpr size_t kSaltFieldSize = 9;
inline constexpr size_t kPasswordSize = 32;
inline constexpr size_t kIpSize = 15;

struct HeaderT {
  uint64_t Version = 0;
  uint64_t LastID = 0;
  std::vector<uint8_t> Key;  // the whole key field (255 bytes)

  // The key field's text up to its first zero byte.
  std::string PassPhrase() const;
};

// The record size of a file version, or 0 for a version without records.
size_t RecordSize(uint64_t version);

HeaderT DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes);
std::vector<uint8_t> EncodeHeader(uint64_t version, uint64_t last_id, std::string_view pass_phrase);

// An opened record of `version` (1 or 2); a record of another length is Corruption.
cust_error::Result<UserT> DecodeRecord(std::span<const uint8_t> opened, uint64_t version);
// The opened form of a version-2 record. Texts longer than their fields are cut to fit.
std::vector<uint8_t> EncodeRecordV2(const UserT& u);

// The owner a new file is given (by the first-administrator tool run as root, so that the
// server's own account can read and then delete the file).
struct FileOwnerT {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Writes a new version-2 file at `path` (mode 0600; an existing file or a symlink under its name
// is an error) holding `accounts` sealed under `pass_phrase`, with `last_id` in the header, and
// given to `owner` when one is named before a byte is written. For the first-administrator tool
// and test fixtures.
cust_error::Status WriteFile(const std::string& path, uint64_t last_id,
                             const std::vector<UserT>& accounts, std::string_view pass_phrase,
                             const FileOwnerT* owner = nullptr);

}  // namespace korvald::users::legacy
