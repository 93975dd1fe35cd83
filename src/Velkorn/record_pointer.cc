#include "Velkorn/record_pointer.h"

#include <cstdio>

#include "Velkorn/Util/crc.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

uint16_t CrcX25(std::string_view bytes) {
  return static_cast<uint16_t>(util::CalculateCRC(util::X25, bytes));
}

namespace {

std::string Hex(int64_t v) {
  char buf[24];
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  std::snprintf(buf, sizeof buf, "%s%llx", v < 0 ? "-" : "", static_cast<unsigned long long>(mag));
  return buf;
}

std::string WithLength(const std::string& digits) {
  char len[8];
  std::snprintf(len, sizeof len, "%02zx", digits.size());
  return len + digits;
}

// A base-16 integer that fits a signed 64-bit value, with one optional sign.
bool ParseHex(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (neg) {
    if (v > uint64_t{1} << 63) return false;
    out = static_cast<int64_t>(~v + 1);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

}  // namespace

std::string RecordPointerT::String() const {
  std::string body = WithLength(Hex(Id)) + WithLength(Hex(Offset)) + Hex(Row);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04x", CrcX25(body));
  return crc + body;
}

cust_error::Status RecordPointerT::Decode(std::string_view text) {
  auto bad = [] { return cust_error::Fail(cust_error::DataIncorrectCP); };
  if (text.empty()) return bad();
  cp = std::string(text);
  if (text.size() < 4) return bad();
  std::string_view body = text.substr(4);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04x", CrcX25(body));
  if (text.substr(0, 4) != crc) return bad();
  int64_t id, off, row, n, m;
  if (body.size() < 2 || !ParseHex(body.substr(0, 2), n) || n < 0) return bad();
  body.remove_prefix(2);
  if (static_cast<uint64_t>(n) > body.size() || !ParseHex(body.substr(0, n), id)) return bad();
  body.remove_prefix(n);
  if (body.size() < 2 || !ParseHex(body.substr(0, 2), m) || m < 0) return bad();
  body.remove_prefix(2);
  if (static_cast<uint64_t>(m) > body.size() || !ParseHex(body.substr(0, m), off)) return bad();
  body.remove_prefix(m);
  if (!ParseHex(body, row)) return bad();
  Id = id;
  Offset = off;
  Row = row;
  return {};
}

}  // namespace korvald::velkorn
