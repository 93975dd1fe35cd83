// Websocket round trips against the real binary on loopback, as a web client makes them: one
// socket, one "getRange" request at a time, its reply read whole before the next request goes.
// The series holds 200 LREAL rows; GetRange/40 reads 40 of them (a reply under 4 KiB), and
// GetRange/200 all of them (about 20 KiB). Wall time per round trip is the figure; a reply that
// waits for the peer's delayed acknowledgement shows as some 40 ms.
//
// The server is the built binary, started once in a fresh main folder under $KORVALD_TEST_ROOT
// with a first administrator made by the project's tool.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Velkorn/Util/hash.h"
#include "integration/server_process.h"
#include "testing/test_dir.h"
#include "users/user.h"

namespace korvald::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr int kRows = 200;
const std::string kPassword = "bench-pw";

class Server {
 public:
  Server() {
    std::ofstream(dir_ / "config.db.json")
        << R"({"port": )" << tcp_port_ << R"(, "address": "127.0.0.1", "cpu": 2,
              "web_client_api": {"port": )"
        << web_port_ << R"(, "address": "127.0.0.1", "timeout": "1m"}})";
    const std::string cmd = "KORVALD_ADDUSER_PASSWORD=" + kPassword + " " + KORVALD_ADDUSER + " " +
                            dir_.str() + " admin >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("adduser failed");
    process_ = std::make_unique<ServerProcess>(dir_.path(), std::vector<std::string>{});
    if (!process_->WaitFor("korvald start") || !WaitPortAccepts(web_port_)) {
      throw std::runtime_error("the server did not start: " + process_->Output());
    }
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), web_port_));
    const std::string uid = Login();
    ws_.set_option(websocket::stream_base::decorator([uid](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, uid);
    }));
    ws_.handshake("127.0.0.1", "/ws");
    Command(
        {{"cmd", "addBase"},
         {"id", "1"},
         {"p", {{"baseName", "wb"}, {"db_size", "64mb"}, {"path", (dir_ / "bases").string()}}}});
    Command({{"cmd", "addSeries"},
             {"id", "2"},
             {"p", {{"baseName", "wb"}, {"SeriesInst", {{"id", "1"}, {"type", 10}}}}}});
    for (int i = 0; i < kRows; ++i) {
      Command({{"cmd", "addRow"},
               {"id", "r"},
               {"p",
                {{"baseName", "wb"},
                 {"seriesId", "1"},
                 {"time", 1000 + i},
                 {"q", 192},
                 {"value", 1.0 / (i + 3)}}}});
    }
  }
  ~Server() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
    process_->Signal(SIGTERM);
    process_->Wait();
  }

  // The reply to `request` (events that arrive first are passed over); throws on a failure.
  json Command(const json& request) {
    ws_.write(asio::buffer(request.dump()));
    for (;;) {
      buf_.clear();
      ws_.read(buf_);
      auto j = json::parse(beast::buffers_to_string(buf_.data()));
      if (j.contains("type")) continue;
      if (j["code"] != 0) throw std::runtime_error(j.dump());
      return j;
    }
  }

 private:
  std::string Get(const std::string& target) {
    beast::tcp_stream s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), web_port_));
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.body();
  }
  std::string Login() {
    auto challenge = json::parse(Get("/login?login=admin"));
    const std::string salt = challenge["salt"], key = challenge["key"];
    const std::string pass = util::CreateHash(users::PasswordHash(kPassword, salt) + key);
    return json::parse(Get("/login?login=admin&pass=" + pass))["session-uid"];
  }

  TestDir dir_{"wsbench"};
  int tcp_port_ = FreePort();
  int web_port_ = FreePort();
  std::unique_ptr<ServerProcess> process_;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buf_;
};

// Started on first use, stopped at exit.
Server& TheServer() {
  static Server s;
  return s;
}

void BM_GetRange(benchmark::State& state) {
  Server& server = TheServer();
  const int rows = static_cast<int>(state.range(0));
  const json request = {
      {"cmd", "getRange"},
      {"id", "g"},
      {"p", {{"baseName", "wb"}, {"seriesId", "1"}, {"timeMin", 1000}, {"timeMax", 999 + rows}}}};
  size_t bytes = 0;
  for (auto _ : state) {
    json reply = server.Command(request);
    if (reply["p"]["Data"]["Recs"].size() != static_cast<size_t>(rows)) {
      state.SkipWithError("wrong row count");
      break;
    }
    bytes = reply.dump().size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetRange)->Arg(40)->Arg(kRows)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvald::testing
