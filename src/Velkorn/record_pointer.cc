#include "Velkorn/record_pointer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "cust_error/catalogue.h"

namespace korvald::velkorn {

namespace {

// The byte table of the reflected X25 polynomial, so that a pointer text's check costs a lookup
// a byte (the texts are made for every reply row range).
constexpr std::array<uint16_t, 256> MakeX25Table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x8408u : c >> 1;
    t[i] = static_cast<uint16_t>(c);
  }
  return t;
}
constexpr std::array<uint16_t, 256> kX25 = MakeX25Table();

constexpr char kDigits[] = "0123456789abcdef";

// Lowercase base 16 of v, with a '-' first when negative, at p; the end of the digits.
char* PutHex(char* p, int64_t v) {
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  if (v < 0) *p++ = '-';
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = kDigits[mag & 15];
    mag >>= 4;
  } while (mag != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// The digits of v after their count in two hex digits.
char* PutWithLength(char* p, int64_t v) {
  char digits[24];
  const size_t n = static_cast<size_t>(PutHex(digits, v) - digits);
  *p++ = kDigits[(n >> 4) & 15];
  *p++ = kDigits[n & 15];
  std::memcpy(p, digits, n);
  return p + n;
}

}  // namespace

uint16_t CrcX25(std::string_view bytes) {
  // CRC-16/X-25 (util::X25): reflected, initial value and final xor 0xFFFF.
  uint16_t reg = 0xFFFF;
  for (char ch : bytes) {
    reg = static_cast<uint16_t>((reg >> 8) ^ kX25[(reg ^ static_cast<uint8_t>(ch)) & 0xFF]);
  }
  return static_cast<uint16_t>(reg ^ 0xFFFF);
}

namespace {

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

PointerTextT::PointerTextT(std::string_view text)
    : size_(static_cast<uint8_t>(std::min(text.size(), kMaxSize))) {
  std::memcpy(chars_, text.data(), size_);
}

PointerTextT RecordPointerT::Text() const {
  // The check, then the id and the offset each after its digit count, then the row: at most
  // 4 + (2 + 17) + (2 + 17) + 17 characters.
  static_assert(PointerTextT::kMaxSize >= 4 + 3 * 19);
  PointerTextT out;
  char* text = out.chars_;
  char* body = text + 4;
  char* end = PutHex(PutWithLength(PutWithLength(body, Id), Offset), Row);
  const uint16_t crc = CrcX25(std::string_view(body, static_cast<size_t>(end - body)));
  for (int k = 0; k < 4; ++k) text[k] = kDigits[(crc >> (12 - 4 * k)) & 15];
  out.size_ = static_cast<uint8_t>(end - text);
  return out;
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
