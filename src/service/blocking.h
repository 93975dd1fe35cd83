// RunBlocking: runs a blocking call (the engine, the document store, the disk) on the runtime's
// blocking pool and resumes the awaiting coroutine on its own executor with the result, so that
// the network threads never wait on a disk.
//
// Thread-safety: `f` runs on a pool thread; it must not touch the connection's members. It must
// not throw.
//
// Pass `f` as a named local moved in (`auto op = [...] {...}; co_await
// RunBlocking(std::move(op));`): g++ 12 copies a class-type temporary made inside an await
// expression bitwise into the coroutine frame, which breaks captures such as strings. The same
// holds for every co_await in the server: seen to break were a braced aggregate around an awaited
// result (`R{x, co_await f()}`) and a braced aggregate or a lambda with captures passed as an
// argument; name such values as locals first (catalogue errors go to SendError by reference).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "service/runtime.h"

namespace korvald::service {

namespace blocking_detail {
// Runs `fn` here and hands its result to the awaiting coroutine on the coroutine's own executor.
template <typename H, typename F>
void RunAndResume(H& handler, F& fn) {
  namespace asio = boost::asio;
  auto result = fn();
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
    std::move(h)(std::move(r));
  });
}
}  // namespace blocking_detail

// Not a coroutine itself: `f` is taken as a plain parameter and moved into the operation.
template <typename F, typename R = std::invoke_result_t<F>>
boost::asio::awaitable<R> RunBlocking(F f) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F fn) {
        asio::post(service::Rt().Pool(), [h = std::move(handler), fn = std::move(fn)]() mutable {
          blocking_detail::RunAndResume(h, fn);
        });
      },
      asio::use_awaitable, std::move(f));
}

// RunBlocking on a lane of the pool (serial_lane.h): `f` runs after what was posted to the lane
// before it.
template <typename F, typename R = std::invoke_result_t<F>>
boost::asio::awaitable<R> RunOnLane(SerialLane& lane, F f) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&lane](auto handler, F fn) {
        using Handler = decltype(handler);
        // The lane keeps copyable items: the move-only handler travels in a shared holder.
        auto job = std::make_shared<std::pair<Handler, F>>(std::move(handler), std::move(fn));
        lane.Post([job] { blocking_detail::RunAndResume(job->first, job->second); });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace korvald::service
