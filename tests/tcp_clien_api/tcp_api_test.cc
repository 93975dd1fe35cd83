// The TCP API's start and stop on a runtime of several network threads, as the server runs it.
#include "tcp_clien_api/tcp_api.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "service/runtime.h"

namespace korvald::tcp_clien_api {
namespace {

int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// An idle API stopped after it has waited a while: the listener, the session ticker and the stop
// meet on several network threads. The ticker's timer was once waited on from one thread and
// cancelled from another (under ThreadSanitizer a data race at every stop; else, at times, a
// stop that waited for the ticker's 10 s). The stop ends well within the ticker's period. Run in
// a process of its own, since the process-wide runtime stops for good.
TEST(TcpApiDeathTest, IdleApiStopsAtOnceOnManyNetworkThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        service::Rt().Start(4);
        if (!StartTCP("127.0.0.1", FreePort())) std::_Exit(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto begun = std::chrono::steady_clock::now();
        Dispose();
        const auto took = std::chrono::steady_clock::now() - begun;
        service::Rt().Stop();
        std::exit(took < std::chrono::seconds(5) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvald::tcp_clien_api
