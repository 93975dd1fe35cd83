#include "Velkorn/backup_run.h"

#include <filesystem>
#include <thread>

#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;
using cust_error::Fail;

constexpr const char* kMonths[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

void SendBackupStatus(int64_t key, int64_t taskId, std::string_view status,
                      const nlohmann::ordered_json& value) {
  event::OutPacketT p;
  p.Param["Id"] = taskId;
  p.Param["Status"] = std::string(status);
  if (status == "Tick") p.Param["P"] = value;
  if (status == "Error") p.Param["E"] = value;
  event::EventT ev;
  ev.Type = event::TaskStatus;
  ev.Event = p;
  event::Event().Publish(std::move(ev), key);
}

void SendBackupError(int64_t key, const cust_error::Error& err) {
  event::OutPacketT p;
  p.Code = err.Prj() ? err.Code() : -1;
  p.Description = err.Message();
  event::EventT ev;
  ev.Type = event::TaskStatus;
  ev.Event = p;
  event::Event().Publish(std::move(ev), key);
}

std::string NameGenerator(std::string_view mask, std::string_view baseName, const std::tm& now) {
  std::string s(mask);
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", now.tm_hour % 100, now.tm_min % 100);
  ReplaceAll(s, "%y", std::to_string(now.tm_year + 1900));
  ReplaceAll(s, "%m", kMonths[(now.tm_mon % 12 + 12) % 12]);
  ReplaceAll(s, "%d", std::to_string(now.tm_mday));
  ReplaceAll(s, "%t", hm);
  ReplaceAll(s, "%base", baseName);
  return s;
}

std::string NameGenerator(std::string_view mask, std::string_view baseName) {
  const std::time_t t = std::time(nullptr);
  std::tm now{};
  localtime_r(&t, &now);
  return NameGenerator(mask, baseName, now);
}

bool RunControl::StopRequested() {
  for (;;) {
    if (stop_.stop_requested()) return true;
    std::optional<std::string> c;
    if (held_) {
      c = cmd_ ? cmd_->Receive(stop_) : std::nullopt;
      // Nobody can release a held run whose queue is closed: it ends as stopped.
      if (!c) return true;
    } else {
      c = cmd_ ? cmd_->TryReceive() : std::nullopt;
      if (!c) return false;
    }
    if (*c == kCmdStop) return true;
    if (*c == kCmdPause) {
      SendBackupStatus(event::EventSystemT::kNoKey, taskId_, kCmdPause);
      held_ = true;
    } else if (*c == kCmdStart) {
      SendBackupStatus(event::EventSystemT::kNoKey, taskId_, kCmdStart);
      held_ = false;
    }
  }
}

RunOutcome RunFailedWith(int64_t taskId, const cust_error::Error& err) {
  SendBackupStatus(event::EventSystemT::kNoKey, taskId, "Error", err.Message());
  SendBackupStatus(event::EventSystemT::kNoKey, taskId, "End");
  return RunOutcome::kFailed;
}

void PostRunState(StateQueue* state, RunOutcome out, const std::stop_token& stop) {
  const int value = out == RunOutcome::kDone      ? RunFinished
                    : out == RunOutcome::kStopped ? RunStopped
                                                  : RunFailed;
  // Once the stop is requested Send only enqueues when there is room now (a hand-over value then
  // stays in the queue for a monitor that comes late) and never waits.
  if (state) (void)state->Send(value, stop);
}

}  // namespace korvald::velkorn
