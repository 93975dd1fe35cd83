// The shared error and result types under short names for the store's code. (Within
// korvald::zelt the name cust_error means the store's own error values, zelt/cust_error.)
// Thread-safety: type aliases only.
#pragma once

#include "cust_error/error.h"

namespace korvald::zelt {

using Error = ::korvald::cust_error::Error;
template <typename T>
using Result = ::korvald::cust_error::Result<T>;
using Status = ::korvald::cust_error::Status;
using ::korvald::cust_error::Fail;

}  // namespace korvald::zelt
