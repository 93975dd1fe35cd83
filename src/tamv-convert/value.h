// Value: a typed value of a series row or of a client's request, as the value conversion, the
// aggregates and the comparisons pass it around; ValBytes: the stored form of a value.
//
// Value alternatives: std::monostate stands for a missing value or one of a kind the conversion
// does not know; std::string is a text, Bytes a byte run, std::array<uint8_t, 8> an array of
// exactly eight bytes. Numbers of every width keep their kind.
//
// ValBytes keeps up to 16 bytes in place (every 8-byte form and the two-part complex forms), so
// that converting a number allocates nothing; longer texts and byte runs go to the heap.
//
// Thread-safety: plain values; distinct objects are independent, a shared const object is safe.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvald::tamv_types {

using Bytes = std::vector<uint8_t>;

using Value = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                           uint16_t, uint32_t, uint64_t, float, double, std::string, Bytes,
                           std::array<uint8_t, 8>, std::complex<float>, std::complex<double>>;

class ValBytes {
 public:
  static constexpr size_t kInline = 16;

  ValBytes() = default;
  explicit ValBytes(std::span<const uint8_t> b) { Assign(b); }

  void Assign(std::span<const uint8_t> b) {
    size_ = b.size();
    if (size_ <= kInline) {
      heap_.clear();
      if (size_ != 0) std::memcpy(inline_.data(), b.data(), size_);
    } else {
      heap_.assign(b.begin(), b.end());
    }
  }
  // REQUIRES: n <= kInline. Returns the bytes to fill.
  uint8_t* SetInline(size_t n) {
    size_ = n;
    heap_.clear();
    return inline_.data();
  }

  const uint8_t* data() const { return size_ <= kInline ? inline_.data() : heap_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  Bytes ToVector() const { return Bytes(data(), data() + size_); }
  bool operator==(const ValBytes& o) const {
    return size_ == o.size_ && (size_ == 0 || std::memcmp(data(), o.data(), size_) == 0);
  }

 private:
  std::array<uint8_t, kInline> inline_{};
  size_t size_ = 0;
  Bytes heap_;
};

}  // namespace korvald::tamv_types
