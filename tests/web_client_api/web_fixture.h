// A main folder for the websocket command tests (see testing/main_folder.h) and a socket-less
// session: Call runs one registered handler on a request, as the dispatcher's worker would after
// its permission check, and returns the reply. The session's event key belongs to a recorder on
// the event bus, so a case sees what other sockets would receive from handlers that publish.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "event/event_system.h"
#include "testing/main_folder.h"
#include "users/logins.h"
#include "web_client_api/commands.h"
#include "web_client_api/session.h"

namespace korvald::web_client_api::testing {

// Keeps every event delivered to it.
class EventLog : public event::ObserverI {
 public:
  void Notify(const std::shared_ptr<const event::EventT>& ev) override {
    std::lock_guard lock(mx_);
    events_.push_back(*ev);
  }
  std::vector<event::EventT> Events() const {
    std::lock_guard lock(mx_);
    return events_;
  }

 private:
  mutable std::mutex mx_;
  std::vector<event::EventT> events_;
};

class WebFixture : public korvald::testing::MainFolderFixture {
 protected:
  WebFixture() : MainFolderFixture("web") {}

  void SetUp() override {
    MainFolderFixture::SetUp();
    RegisterDataCommands(handlers_);
    RegisterBaseCommands(handlers_);
    RegisterPropsUserCommands(handlers_);
    RegisterSeriesCommands(handlers_);
    RegisterGroupCommands(handlers_);
    RegisterTaskCommands(handlers_);
  }
  void TearDown() override {
    for (auto& s : sessions_) s->DisconnectAll();
    for (int64_t key : keys_) event::Event().Detach(key);
    sessions_.clear();
    MainFolderFixture::TearDown();
  }

  // A session of `login` whose event key is that of a fresh recorder (see Log).
  SessionT& NewSession(const std::string& login = "admin") {
    auto log = std::make_shared<EventLog>();
    int64_t key = event::Event().Attach(log);
    keys_.push_back(key);
    logs_.push_back(log);
    auto account = users::Users.Get(login);
    sessions_.push_back(
        std::make_unique<SessionT>(login, key, stop_.get_token(), account ? account->ID : 0));
    return *sessions_.back();
  }
  // The recorder behind the n-th session made.
  EventLog& Log(size_t n = 0) { return *logs_.at(n); }

  // Runs the handler of `cmd` with `p` for `session` (the first session made when null).
  OutPacketT Call(const std::string& cmd, nlohmann::ordered_json p, SessionT* session = nullptr,
                  bool* ok = nullptr) {
    if (session == nullptr) session = sessions_.empty() ? &NewSession() : sessions_.front().get();
    InPacketT in{cmd, "1", std::move(p)};
    auto it = handlers_.find(cmd);
    EXPECT_NE(it, handlers_.end()) << "no handler for " << cmd;
    if (it == handlers_.end()) return OutPacketT{cmd, "1", nullptr, 0, ""};
    HandlerResult result = it->second(in, *session);
    if (ok != nullptr) *ok = result.has_value();
    return ReplyTo(in, std::move(result));
  }

  HandlerMap handlers_;
  std::stop_source stop_;

 private:
  std::vector<std::unique_ptr<SessionT>> sessions_;
  std::vector<std::shared_ptr<EventLog>> logs_;
  std::vector<int64_t> keys_;
};

}  // namespace korvald::web_client_api::testing
