// Little-endian fixed-width values, as ClickHouse's RowBinary and Native formats carry them
// (korvald's own protocol is big-endian: Velkorn/Util/big_endian.h).
//
// Thread-safety: pure functions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvald::load::le {

template <typename T>
inline void Append(std::string& out, T v) {
  static_assert(std::endian::native == std::endian::little, "a little-endian host is assumed");
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// REQUIRES: sizeof(T) bytes at p.
template <typename T>
inline T Get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// An unsigned LEB128 number (ClickHouse's VarUInt).
inline void AppendVarUInt(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Decodes a VarUInt from [*p, end); false when it runs past end or over 10 bytes.
inline bool GetVarUInt(const char** p, const char* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 70 && *p < end; shift += 7) {
    const auto b = static_cast<unsigned char>(*(*p)++);
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace korvald::load::le
