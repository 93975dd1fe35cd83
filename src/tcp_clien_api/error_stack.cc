/*
 * Both methods hold mtx_; Add drops the oldest entry at capacity, Get drains all.
 */
#include "tcp_clien_api/error_stack.h"

namespace korvald::tcp_clien_api {

void StackT::Add(int64_t code, std::string text) {
  std::lock_guard lk(mtx_);
  // At 1000 entries the 1001st Add evicts the first, keeping size at kCapacity.
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back({code, std::move(text)});
}

std::vector<StackEntryT> StackT::Get() {
  std::lock_guard lk(mtx_);
  std::vector<StackEntryT> out(std::make_move_iterator(entries_.begin()),
                               std::make_move_iterator(entries_.end()));
  entries_.clear();
  return out;
}

}  // namespace korvald::tcp_clien_api
