#include "Velkorn/work_checker/work_checker.h"

namespace korvald::work_checker {

cust_error::Status StatesT::Open() {
  return cust_error::Fail(cust_error::Error::Plain("work journal not available"));
}

cust_error::Status StatesT::Close() { return {}; }

}  // namespace korvald::work_checker
