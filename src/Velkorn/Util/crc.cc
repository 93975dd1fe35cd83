/*
 * Computes a CRC one bit at a time, feeding each byte's most significant bit first, for any width
 * from 1 to 64.
 */
#include "Velkorn/Util/crc.h"

namespace korvald::util {
namespace {

uint64_t Reflect(uint64_t v, unsigned bits) {
  uint64_t out = 0;
  for (unsigned i = 0; i < bits; ++i) {
    out = (out << 1) | (v & 1);
    v >>= 1;
  }
  return out;
}

}  // namespace

uint64_t CalculateCRC(const Parameters& p, std::span<const uint8_t> data) {
  if (p.Width == 0 || p.Width > 64) return 0;  // no register to compute in
  // A shift by 64 is undefined, so the full mask for Width 64 is written out.
  const uint64_t mask = p.Width == 64 ? ~uint64_t{0} : (uint64_t{1} << p.Width) - 1;
  const uint64_t top = uint64_t{1} << (p.Width - 1);
  uint64_t reg = p.Init;
  for (uint8_t byte : data) {
    const uint64_t in = p.ReflectIn ? Reflect(byte, 8) : byte;
    for (int bit = 7; bit >= 0; --bit) {
      const bool data_bit = (in >> bit) & 1;
      const bool top_bit = (reg & top) != 0;
      // Bits shifted above Width are never tested, and the final mask clears them.
      reg <<= 1;
      if (data_bit != top_bit) reg ^= p.Polynomial;
    }
  }
  if (p.ReflectOut) reg = Reflect(reg, p.Width);
  return (reg ^ p.FinalXor) & mask;
}

}  // namespace korvald::util
