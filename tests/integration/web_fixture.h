// A web client of the real binary for the integration tests: a server started in a fresh main
// folder with the first administrator, plain HTTP requests, the login a browser client makes,
// and websockets opened with a session uid; reading files and the day's log. Failures are gtest
// failures.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Velkorn/Util/hash.h"
#include "integration/server_process.h"
#include "integration/server_setup.h"
#include "testing/test_dir.h"
#include "users/user.h"

namespace korvald::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A whole file as text (empty when it cannot be read).
inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The name of the server's log file of today (the UTC date).
inline std::string DayLogName() {
  std::time_t now = std::time(nullptr);
  std::tm ut{};
  gmtime_r(&now, &ut);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d.log", &ut);
  return name;
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "config.db.json")
        << R"({"port": )" << tcp_port_ << R"(, "address": "127.0.0.1", "cpu": 2,
              "web_client_api": {"port": )"
        << web_port_ << R"(, "address": "127.0.0.1", "timeout": "1m"}})";
    ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir_.path(), "admin", password_));
    ASSERT_NO_FATAL_FAILURE(BeforeStart());
    ASSERT_NO_FATAL_FAILURE(StartServer(dir_.path(), tcp_port_, server_));
    ASSERT_TRUE(WaitPortAccepts(web_port_));
  }
  void TearDown() override { StopServer(server_); }

  // Runs after the main folder is set up, before the server starts.
  virtual void BeforeStart() {}

  // With `from`, the request leaves from that loopback address (127.0.0.2, ...); "::1" sends it
  // over IPv6 (to a server listening on "::").
  http::response<http::string_body> Get(const std::string& target,
                                        http::verb verb = http::verb::get,
                                        const std::string& from = "") {
    asio::io_context io;
    beast::tcp_stream s(io);
    std::string to = "127.0.0.1";
    if (from == "::1") {
      to = from;
    } else if (!from.empty()) {
      s.socket().open(tcp::v4());
      s.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0));
    }
    s.connect(tcp::endpoint(asio::ip::make_address(to), web_port_));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  // The answer to a fresh challenge for `login`, made as a client does: md5(stored hash + key).
  std::string Answer(const std::string& login, const std::string& password,
                     const std::string& from = "") {
    auto challenge =
        nlohmann::json::parse(Get("/login?login=" + login, http::verb::get, from).body());
    std::string salt = challenge["salt"], key = challenge["key"];
    EXPECT_EQ(key.size(), 32u);
    return util::CreateHash(users::PasswordHash(password, salt) + key);
  }

  // The reply to an answer: the granted uid, or empty with the refusal in `*refusal`.
  std::string Grant(const std::string& login, const std::string& pass, const std::string& from = "",
                    std::string* refusal = nullptr) {
    auto res = Get("/login?login=" + login + "&pass=" + pass, http::verb::get, from);
    auto body = nlohmann::json::parse(res.body(), nullptr, false);
    if (body.is_discarded() || body["status"] != "ok") {
      if (refusal) *refusal = res.body();
      return "";
    }
    EXPECT_EQ(std::string(res["session-uid"]), body["session-uid"]);
    return body.value("session-uid", "");
  }

  // A granted session uid, answered as a client does; empty when the login is refused.
  std::string Login(const std::string& login = "admin", const std::string& password = "",
                    const std::string& from = "", std::string* refusal = nullptr) {
    const std::string& pw = password.empty() && login == "admin" ? password_ : password;
    return Grant(login, Answer(login, pw, from), from, refusal);
  }

  struct Socket {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    std::string Roundtrip(const std::string& frame, bool binary = false) {
      ws.binary(binary);
      ws.write(asio::buffer(frame));
      return Read();
    }
    std::string Read() {
      beast::flat_buffer buf;
      ws.read(buf);
      return beast::buffers_to_string(buf.data());
    }
    // The reply to a command, past the events that arrive before it.
    nlohmann::json Command(const nlohmann::json& request) {
      ws.binary(false);
      ws.write(asio::buffer(request.dump()));
      for (;;) {
        auto j = nlohmann::json::parse(Read());
        if (!j.contains("type")) return j;
      }
    }
  };

  // Adds, through the socket `admin`, the account `login` without a single permission flag.
  static void AddPlainAccount(Socket& admin, const std::string& login = "plain",
                              const std::string& password = "pw") {
    auto r = admin.Command(
        {{"cmd", "addUser"},
         {"id", "1"},
         {"p",
          {{"login", login}, {"password", password}, {"permission", nlohmann::json::object()}}}});
    ASSERT_EQ(r["code"], 0) << r;
  }

  // Opens /ws offering `uid`; the handshake's status on refusal.
  std::unique_ptr<Socket> Open(const std::string& uid, int* status = nullptr) {
    auto s = std::make_unique<Socket>();
    s->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), web_port_));
    websocket::response_type res;
    s->ws.set_option(websocket::stream_base::decorator([uid](websocket::request_type& req) {
      if (!uid.empty()) req.set(http::field::sec_websocket_protocol, uid);
    }));
    beast::error_code ec;
    s->ws.handshake(res, "127.0.0.1", "/ws", ec);
    if (status) *status = static_cast<int>(res.result_int());
    if (ec) return nullptr;
    EXPECT_EQ(std::string(res[http::field::sec_websocket_protocol]), uid);
    return s;
  }

  TestDir dir_{"web"};
  int tcp_port_ = FreePort();
  int web_port_ = FreePort();
  std::string password_ = "s3cret";
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace korvald::testing
