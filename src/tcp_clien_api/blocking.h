// RunBlocking: runs a blocking call (the engine, the document store, the disk) on the runtime's
// blocking pool and resumes the awaiting coroutine on its own executor with the result, so that
// the network threads never wait on a disk.
//
// Thread-safety: `f` runs on a pool thread; it must not touch the connection's members.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "service/runtime.h"

namespace korvald::tcp_clien_api {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      service::Rt().Pool().get_executor(),
      [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace korvald::tcp_clien_api
