// CalculateCRC: a bitwise CRC of any width up to 64 bits, by its parameter set, and X25, the one
// parameter set the server uses (the published CRC-16/X-25, check value 0x906E over the ASCII
// digits "123456789"). X25 guards the record-pointer texts exchanged with clients.
//
// Thread-safety: pure function; X25 is never written.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvald::util {

struct Parameters {
  unsigned Width;       // bits of the register, 1 .. 64
  uint64_t Polynomial;  // without the top bit
  bool ReflectIn;       // each input byte's bits reversed
  bool ReflectOut;      // the final register's low Width bits reversed
  uint64_t Init;
  uint64_t FinalXor;
};

inline constexpr Parameters X25{16, 0x1021, true, true, 0xFFFF, 0xFFFF};

uint64_t CalculateCRC(const Parameters& p, std::span<const uint8_t> data);

inline uint64_t CalculateCRC(const Parameters& p, std::string_view data) {
  return CalculateCRC(p, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

}  // namespace korvald::util
