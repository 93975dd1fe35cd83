// Error: the one value type every fallible call of the server returns beside its result, as
// Result<T> (tl::expected<T, Error>). It is one of:
//   - a coded server error: a reference to a predefined PrjError of the catalogue, recognised by
//     identity (Is) or by code (Code); optionally with a context ("ctx: #code text");
//   - a coded document-store error: the store's own small catalogue (its codes overlap the
//   server's,
//     so Prj() never returns one and the APIs never take its code for a server code);
//   - the deadline error of a read cut off by the query time-out: no code, text
//     "context deadline exceeded";
//   - the would-wait answer of a read asked to run without waiting (no disk, no held lock): no
//     code; the caller runs the read again where it may wait, and never sends this to a client;
//   - a plain failure (lower-case English text, no final full stop) with a kind that tells the
//     caller what to do next: not found, corruption, invalid argument, I/O, or other.
// Thread-safety: a value type; distinct objects are independent, a shared const object is safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "cust_error/prj_error.h"

namespace korvald::cust_error {

class Error {
 public:
  enum class Kind : uint8_t {
    kCoded,       // a server PrjError
    kStore,       // a document-store coded error
    kDeadline,    // a read cut off by its time-out
    kWouldWait,   // a read asked not to wait would have to (it is run again where it may)
    kNotFound,    // a plain failure: the thing asked for does not exist
    kCorruption,  // a plain failure: stored bytes are not what they must be
    kInvalidArgument,
    kIo,  // the operating system refused a file or socket operation
    kOther,
  };

  // A coded server error (implicit, so `return cust_error::BaseNotFound;` works in a Result).
  Error(const PrjError& e)
      : kind_(Kind::kCoded), prj_(&e) {}  // NOLINT(google-explicit-constructor)

  static Error Plain(std::string text, Kind kind = Kind::kOther) {
    return Error(kind, std::move(text));
  }
  static Error Io(std::string text) { return Error(Kind::kIo, std::move(text)); }
  static Error Corruption(std::string text) { return Error(Kind::kCorruption, std::move(text)); }
  static Error NotFound(std::string text) { return Error(Kind::kNotFound, std::move(text)); }
  static Error InvalidArgument(std::string text) {
    return Error(Kind::kInvalidArgument, std::move(text));
  }
  static Error Deadline() { return Error(Kind::kDeadline, "context deadline exceeded"); }
  static Error WouldWait() { return Error(Kind::kWouldWait, "read would wait"); }
  // A coded error of the document store's own catalogue.
  static Error Store(int64_t code, std::string_view text) {
    Error e(Kind::kStore, std::string(text));
    e.store_code_ = code;
    return e;
  }

  Kind kind() const { return kind_; }
  bool IsDeadline() const { return kind_ == Kind::kDeadline; }
  bool IsWouldWait() const { return kind_ == Kind::kWouldWait; }
  // True when this is exactly the predefined value e (not merely one with the same code).
  bool Is(const PrjError& e) const { return prj_ == &e; }
  // The predefined server error, or nullptr for any other kind.
  const PrjError* Prj() const { return prj_; }
  // The server code, or 0 when this is not a coded server error.
  int64_t Code() const { return prj_ ? prj_->Code : 0; }
  // The store code, or 0 when this is not a store error.
  int64_t StoreCode() const { return kind_ == Kind::kStore ? store_code_ : 0; }
  const std::string& Context() const { return context_; }

  // A copy with a context: for a coded error the text becomes "<context>: #<code> <text>", for the
  // others "<context>: <text>".
  Error WithContext(std::string context) const {
    Error e = *this;
    e.context_ = std::move(context);
    return e;
  }

  // The error's full text, as the client APIs send it.
  std::string Message() const;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  const PrjError* prj_ = nullptr;
  int64_t store_code_ = 0;
  std::string text_;
  std::string context_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace korvald::cust_error
