// PrjError: one predefined, immutable coded error of the server's catalogue (catalogue.h).
//
// Every value is a process-wide constant; code hands references to them around and recognises a
// value by identity (two values share a code) or by its code. Nothing creates further values.
// Thread-safety: immutable, safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvald::cust_error {

struct PrjError {
  int64_t Code;
  std::string_view Text;

  // "#<code> <text>", the form both client APIs send.
  std::string Error() const;
};

}  // namespace korvald::cust_error
