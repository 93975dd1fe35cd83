// What the request of a logged-in connection may hold while it arrives: time and bytes.
//
// Time: a request (its length field and payload) must arrive whole within kRequestDeadline of the
// moment its reading began, right after its code byte (ReadRequest, request_read.h); a request
// that does not ends the connection. Between requests a connection may wait as long as it likes.
//
// Bytes: the first kFreeRequestBytes of a request are its own; what it holds beyond them while
// it arrives is charged, in steps of kRequestByteStep, against its account's share
// (kRequestBytesPerAccount, all its connections together) and the process's (an eighth of the
// physical memory), through a ConnQuotaT whose places are steps (service/conn_quota.h). A request
// that a share refuses is answered with the error packet "request refused: <reason>" and ends
// its connection; its bytes go back at once. A request's charge is given back when its command
// has been served (a queued write's packet is then the write queue's, write_queue.h).
//
// Thread-safety: a RequestBytesT belongs to its connection's coroutine; the shares are
// process-wide and safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/conn_quota.h"

namespace korvald::tcp_clien_api {

inline constexpr std::chrono::seconds kRequestDeadline{30};
inline constexpr size_t kFreeRequestBytes = size_t{64} << 10;
inline constexpr size_t kRequestByteStep = size_t{64} << 10;
inline constexpr size_t kRequestBytesPerAccount = size_t{64} << 20;

// The shares of request bytes, in steps: per account and in total.
std::shared_ptr<service::ConnQuotaT> RequestByteShares();

class RequestBytesT {
 public:
  // `shares`: none for no bound. `account`: the account's ID.
  RequestBytesT(std::shared_ptr<service::ConnQuotaT> shares, uint64_t account);

  // The request being read is to hold `bytes` in all: true when the shares let it.
  bool Hold(size_t bytes);
  // Why the last Hold was refused, as the client reads it; none when it was not.
  const std::optional<std::string>& Refused() const { return refused_; }
  // The request has been served: what it held goes back.
  void Release();

 private:
  const std::shared_ptr<service::ConnQuotaT> shares_;
  const std::string key_;
  std::vector<service::ConnQuotaT::Slot> steps_;
  std::optional<std::string> refused_;
};

// Gives back what a request held when the serving of its command ends (none: nothing).
class RequestBytesGiveBack {
 public:
  explicit RequestBytesGiveBack(RequestBytesT* held) : held_(held) {}
  RequestBytesGiveBack(const RequestBytesGiveBack&) = delete;
  RequestBytesGiveBack& operator=(const RequestBytesGiveBack&) = delete;
  ~RequestBytesGiveBack() {
    if (held_) held_->Release();
  }

 private:
  RequestBytesT* const held_;
};

}  // namespace korvald::tcp_clien_api
