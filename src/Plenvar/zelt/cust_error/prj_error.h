// The document store's own coded errors. They print like the server's coded errors
// ("#<code> <text>") but are a distinct C++ type with codes that overlap the server's (10001 is
// "project not opened" here and "base not found" there), so a store error never passes for a
// server error: converted to the shared Error it has kind kStore, and Error::Code() stays 0.
//
// Recognise a store error by its value with Is(err, FolderNotFound); the codes below are unique
// within the store, so the test compares the store code. Persisted nowhere; codes and texts are
// what clients may see: never renumber, never reword.
// Thread-safety: immutable constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cust_error/error.h"

namespace korvald::zelt::cust_error {

struct PrjError {
  int64_t Code;
  std::string_view Text;

  // "#<code> <text>".
  std::string Error() const { return "#" + std::to_string(Code) + " " + std::string(Text); }

  // The shared error value of this store error.
  ::korvald::cust_error::Error ToError() const {
    return ::korvald::cust_error::Error::Store(Code, Text);
  }
  operator ::korvald::cust_error::Error() const { return ToError(); }  // NOLINT
};

inline constexpr PrjError IncorrectBaseName{10000, "incorrect base name"};
inline constexpr PrjError IncorrectBaseNotOpened{10001, "project not opened"};
inline constexpr PrjError FolderNotFound{20000, "folder not found"};
inline constexpr PrjError SelectIsClosed{30000, "select is closed"};
inline constexpr PrjError UpdateIsClosed{40000, "update is closed"};  // defined; nothing returns it
inline constexpr PrjError FieldsNotFound{60000, "fields not found"};

// True when `err` is the store error `e`, alone or joined with further text (FolderNotFound is
// returned joined with the system's not-found error).
inline bool Is(const ::korvald::cust_error::Error& err, const PrjError& e) {
  return err.kind() == ::korvald::cust_error::Error::Kind::kStore && err.StoreCode() == e.Code;
}

// `e` joined with a further error: the text of e, a line break and the text of `other`.
inline ::korvald::cust_error::Error Join(const PrjError& e,
                                         const ::korvald::cust_error::Error& other) {
  return ::korvald::cust_error::Error::Store(e.Code, std::string(e.Text) + "\n" + other.Message());
}

}  // namespace korvald::zelt::cust_error
