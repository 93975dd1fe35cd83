#include "Velkorn/Util/gen_suid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace korvald::util {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 gen;  // guarded by mu

  Source()
      : gen(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count())) {}
};

Source& TheSource() {
  static Source source;
  return source;
}

// A uniform double in [0, 1) made of a 63-bit draw divided by 2^63.
double Draw() {
  Source& s = TheSource();
  std::lock_guard<std::mutex> lock(s.mu);
  for (;;) {
    double r = static_cast<double>(s.gen() >> 1) / 9223372036854775808.0;
    if (r < 1.0) return r;  // the conversion rounds the largest draws up to 1: draw again
  }
}

}  // namespace

std::string GenSUid(std::string_view prefix) {
  uint64_t n = 0;
  do {
    // Rounding can lift the product of the largest draws to 10^8, a ninth digit: draw again.
    n = static_cast<uint64_t>(std::floor(Draw() * 100000000.0));
  } while (n >= 100000000);
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

cust_error::Result<std::string> GenSecureUid(std::string_view prefix, size_t hex_digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes((hex_digits + 1) / 2);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cust_error::Fail(
          cust_error::Error::Io(std::string("random source: ") + std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  std::string out(prefix);
  out.reserve(prefix.size() + hex_digits);
  for (size_t i = 0; i < hex_digits; ++i) {
    unsigned char b = bytes[i / 2];
    out += kHex[i % 2 == 0 ? b >> 4 : b & 0xF];
  }
  return out;
}

}  // namespace korvald::util
