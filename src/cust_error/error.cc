/*
 * Builds the text clients receive: "#<code> <text>" for server and store codes, the bare text
 * otherwise, with "<context>: " in front when a context is set.
 */
#include "cust_error/error.h"

namespace korvald::cust_error {

std::string PrjError::Error() const {
  std::string s = "#";
  s += std::to_string(Code);
  s += ' ';
  s += Text;
  return s;
}

std::string Error::Message() const {
  std::string body;
  if (prj_ != nullptr) {
    body = prj_->Error();
  } else if (kind_ == Kind::kStore) {
    body = "#" + std::to_string(store_code_) + " " + text_;
  } else {
    body = text_;
  }
  if (context_.empty()) return body;
  return context_ + ": " + body;
}

}  // namespace korvald::cust_error
