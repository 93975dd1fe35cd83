/*
 * Encodes the parts of a backup file and decodes its primitive fields. The writers append
 * big-endian integers and length-prefixed texts to a string. The readers take fixed-size fields
 * from a BufReaderT and turn an early end of file into a format error.
 */
#include "Velkorn/backup_format.h"

#include <array>
#include <span>
#include <variant>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/series_types.h"

namespace korvald::velkorn {
namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

void PutU32(std::string& out, uint32_t v) {
  uint8_t b[4];
  util::PutU32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
void PutI64(std::string& out, int64_t v) {
  uint8_t b[8];
  util::PutI64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}
void PutText(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

}  // namespace

bool BackupTextRow(int64_t type) { return type == STRING || type == WSTRING || type == BANY; }

void AppendSeriesHeader(const SeriesT& s, std::string& out) {
  PutText(out, s.Name);
  PutText(out, s.Comment);
  // Class and Looping.Type are kept as one byte each, so only their low eight bits are written.
  out.push_back(static_cast<char>(s.Class));
  PutI64(out, s.Type);
  PutI64(out, s.Id);
  out.push_back(static_cast<char>(s.Looping.Type));
  PutText(out, s.Looping.Lt);
}

void AppendBackupRow(int64_t type, const RecT& row, std::string& out) {
  PutI64(out, row.Time);
  // A text row is 8 time bytes, a 4-byte length, n value bytes and the quality; any other row is 8
  // time bytes, 8 value bytes and the quality. With a 4-byte quality, a 5-byte string gives 21
  // bytes and a simple row gives 20.
  if (BackupTextRow(type)) {
    if (const auto* b = std::get_if<Bytes>(&row.Value)) {
      PutU32(out, static_cast<uint32_t>(b->size()));
      out.append(reinterpret_cast<const char*>(b->data()), b->size());
    } else if (const auto* s = std::get_if<std::string>(&row.Value)) {
      PutText(out, *s);
    } else {
      PutU32(out, 0);
    }
  } else {
    Raw8 v{};
    if (const auto* r = std::get_if<Raw8>(&row.Value)) v = *r;
    out.append(reinterpret_cast<const char*>(v.data()), v.size());
  }
  out.append(reinterpret_cast<const char*>(row.Q.data()), row.Q.size());
}

void EncodeSeriesTrailer(int64_t firstTime, int64_t lastTime, int64_t areaLength,
                         uint8_t (&out)[kBackupTrailerSize]) {
  util::PutI64(out, firstTime);
  util::PutI64(out + 8, lastTime);
  util::PutI64(out + 16, areaLength);
}

Status ReadBackupBytes(buff_reader::BufReaderT& r, std::span<uint8_t> dst) {
  auto st = r.Read(dst);
  // Sections end only where a name would begin: a file that ends sooner was cut.
  if (!st && buff_reader::IsEof(st.error())) return Fail(Error::Corruption(kBadBackupFormat));
  return st;
}

Result<std::vector<uint8_t>> ReadBackupText(buff_reader::BufReaderT& r) {
  uint8_t len[4];
  if (auto st = ReadBackupBytes(r, len); !st) return Fail(st.error());
  // A length with the top bit of its first big-endian byte set (2^31 or more) is refused before it
  // is even converted.
  if (len[0] & 0x80) return Fail(Error::Corruption(kBadBackupFormat));
  const uint32_t n = util::GetU32(len);
  // Never allocate for more than the file still holds.
  if (static_cast<int64_t>(n) > r.Unread()) return Fail(Error::Corruption(kBadBackupFormat));
  std::vector<uint8_t> out(n);
  if (auto st = ReadBackupBytes(r, out); !st) return Fail(st.error());
  return out;
}

Result<uint8_t> ReadBackupByte(buff_reader::BufReaderT& r) {
  uint8_t b[1];
  if (auto st = ReadBackupBytes(r, b); !st) return Fail(st.error());
  return b[0];
}

Result<int64_t> ReadBackupInt64(buff_reader::BufReaderT& r) {
  uint8_t b[8];
  if (auto st = ReadBackupBytes(r, b); !st) return Fail(st.error());
  return util::GetI64(b);
}

}  // namespace korvald::velkorn
