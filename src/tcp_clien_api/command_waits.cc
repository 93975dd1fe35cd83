#include "tcp_clien_api/command_waits.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "lintra/lintra.h"

namespace korvald::tcp_clien_api {

using cust_error::Error;
using cust_error::Fail;

boost::asio::awaitable<void> WaitForQueueWriter(CommandContext& ctx,
                                                std::span<const uint8_t> request) {
  lintra::LintraT r(request);
  auto id = r.GetInt();
  // Only this coroutine changes the base-id map, so it is read without the connection's lock.
  auto it = id ? ctx.buffer.Dbs.find(*id) : ctx.buffer.Dbs.end();
  if (it == ctx.buffer.Dbs.end()) co_return;
  const std::shared_ptr<std::atomic<int64_t>> use = it->second.use;
  if (use->load() == 0) co_return;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (use->load() != 0) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<cust_error::Status> QueuePacket(CommandContext& ctx, PackPtr pack) {
  std::shared_ptr<WriteQueueT> queue = ctx.buffer.queue;
  if (!queue) {
    ReturnPack(std::move(pack));
    co_return Fail(Error::Plain("tcp buffer cache closed"));
  }
  // No further command is read until the writer takes one.
  if (!co_await queue->Push(std::move(pack)))
    co_return Fail(Error::Plain("tcp buffer cache closed"));
  co_return cust_error::Status{};
}

}  // namespace korvald::tcp_clien_api
