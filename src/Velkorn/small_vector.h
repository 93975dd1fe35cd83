// SmallVectorT<T, N>: a vector of trivially copyable T that holds its first N elements in the
// object itself and moves to the heap only beyond them. The series index keeps its runs in one
// (a series mostly has one run of up to 1000 blocks), so that the index and its last run lie in
// one place: an append reads and changes both, and a copy of the index needs no allocation.
//
// The subset of std::vector the engine uses: size, empty, capacity, data, [], front, back,
// begin/end as pointers, push_back, insert and erase of one element, assign of n copies, reserve,
// clear, copy and move, and ==. Pointers and references are invalidated as by std::vector.
//
// Thread-safety: none of its own, as std::vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace korvald::velkorn {

template <typename T, size_t N>
class SmallVectorT {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVectorT() = default;
  SmallVectorT(std::initializer_list<T> init) { Append(init.begin(), init.size()); }
  SmallVectorT(const SmallVectorT& o) { Append(o.data(), o.size_); }
  SmallVectorT(SmallVectorT&& o) noexcept { Take(o); }
  SmallVectorT& operator=(const SmallVectorT& o) {
    if (this != &o) {
      size_ = 0;
      Append(o.data(), o.size_);
    }
    return *this;
  }
  SmallVectorT& operator=(SmallVectorT&& o) noexcept {
    if (this != &o) {
      Release();
      Take(o);
    }
    return *this;
  }
  SmallVectorT& operator=(std::initializer_list<T> init) {
    size_ = 0;
    Append(init.begin(), init.size());
    return *this;
  }
  ~SmallVectorT() { Release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return heap_ ? cap_ : N; }
  T* data() { return heap_ ? heap_ : Inline(); }
  const T* data() const { return heap_ ? heap_ : Inline(); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  void reserve(size_t n) {
    if (n <= capacity()) return;
    T* to = static_cast<T*>(::operator new(n * sizeof(T)));
    if (size_) std::memcpy(to, data(), size_ * sizeof(T));
    Release();
    heap_ = to;
    cap_ = n;
  }
  void clear() { size_ = 0; }
  void push_back(const T& v) {
    if (size_ == capacity()) {
      const T copy = v;  // v may lie in this vector
      reserve(std::max<size_t>(2 * capacity(), 4));
      data()[size_++] = copy;
      return;
    }
    data()[size_++] = v;
  }
  void assign(size_t n, const T& v) {
    const T copy = v;
    size_ = 0;
    reserve(n);
    std::fill_n(data(), n, copy);
    size_ = n;
  }
  // Inserts v before pos; returns the new element.
  T* insert(const T* pos, const T& v) {
    const size_t at = static_cast<size_t>(pos - data());
    const T copy = v;
    if (size_ == capacity()) reserve(std::max<size_t>(2 * capacity(), 4));
    T* p = data();
    std::memmove(p + at + 1, p + at, (size_ - at) * sizeof(T));
    p[at] = copy;
    ++size_;
    return p + at;
  }
  // Removes the element at pos; returns the one that follows it.
  T* erase(const T* pos) {
    const size_t at = static_cast<size_t>(pos - data());
    T* p = data();
    std::memmove(p + at, p + at + 1, (size_ - at - 1) * sizeof(T));
    --size_;
    return p + at;
  }

  friend bool operator==(const SmallVectorT& a, const SmallVectorT& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  T* Inline() { return reinterpret_cast<T*>(inline_); }
  const T* Inline() const { return reinterpret_cast<const T*>(inline_); }
  void Append(const T* from, size_t n) {
    reserve(size_ + n);
    if (n) std::memcpy(data() + size_, from, n * sizeof(T));
    size_ += n;
  }
  void Release() {
    if (heap_) ::operator delete(heap_);
    heap_ = nullptr;
    cap_ = 0;
  }
  void Take(SmallVectorT& o) {
    size_ = o.size_;
    if (o.heap_) {
      heap_ = o.heap_;
      cap_ = o.cap_;
      o.heap_ = nullptr;
      o.cap_ = 0;
    } else if (size_) {
      std::memcpy(inline_, o.inline_, size_ * sizeof(T));
    }
    o.size_ = 0;
  }

  T* heap_ = nullptr;  // the elements when beyond N, else null
  size_t size_ = 0;
  size_t cap_ = 0;  // of heap_
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace korvald::velkorn
