/*
 * Holds what backup and restore runs share: publishing task status events, turning name masks into
 * file names and into RE2 patterns for those names, taking commands from a run's queue, and
 * logging and posting how a run ended. A run body makes a RunControl and a RunLogT and calls
 * StopRequested between steps. It reports failures through RunLogT::Failed and RunFailedWith, and
 * at its end calls RunLogT::End and then PostRunState.
 */
#include "Velkorn/backup_run.h"

#include <re2/re2.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/printable.h"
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
  // The search resumes after the inserted text, so a replacement that holds the placeholder is not
  // expanded again. For example, replacing "%d" with "7" in "%d%d" gives "77" in two steps.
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
  // An error whose Prj() is false is sent with code -1.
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
  // At 9:05 this gives "09:05"; the % 100 keeps each field short enough for the 8-byte buffer.
  std::snprintf(hm, sizeof hm, "%02d:%02d", now.tm_hour % 100, now.tm_min % 100);
  ReplaceAll(s, "%y", std::to_string(now.tm_year + 1900));
  // The double modulo maps any tm_mon, even a negative one, into 0..11 before kMonths is indexed.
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

std::string NameMaskPattern(std::string_view mask, std::string_view baseName) {
  // NameGenerator replaces the placeholders one kind after the other over the whole text, but no
  // replacement but the last (the base name) holds a "%", so no replacement can make or break
  // another placeholder: reading the mask once from left to right finds the same ones.
  std::string months = "(?:";
  for (int i = 0; i < 12; ++i) months += std::string(i ? "|" : "") + kMonths[i];
  months += ")";
  const std::pair<std::string_view, std::string> placeholders[] = {
      {"%y", "[0-9]+"},
      {"%m", months},
      {"%d", "[0-9]{1,2}"},
      {"%t", "[0-9]{2}:[0-9]{2}"},
      {"%base", RE2::QuoteMeta(re2::StringPiece(baseName.data(), baseName.size()))},
  };
  std::string pattern;
  size_t literal = 0;  // start of the literal text not yet added
  for (size_t at = 0; at < mask.size(); ++at) {
    if (mask[at] != '%') continue;
    // A known placeholder first flushes the quoted literal text before it, then adds its expansion
    // and moves the literal start past it. A "%" that starts no placeholder stays in the literal
    // text. For mask "%base-%d.bak" and base "db" this builds "db\-[0-9]{1,2}\.bak".
    for (const auto& [name, expansion] : placeholders) {
      if (mask.substr(at, name.size()) != name) continue;
      pattern += RE2::QuoteMeta(re2::StringPiece(mask.data() + literal, at - literal));
      pattern += expansion;
      at += name.size() - 1;
      literal = at + 1;
      break;
    }
  }
  pattern += RE2::QuoteMeta(re2::StringPiece(mask.data() + literal, mask.size() - literal));
  return pattern;
}

bool RunControl::StopRequested() {
  for (;;) {
    if (stop_.stop_requested()) return true;
    std::optional<std::string> c;
    if (held_) {
      // While held, waits for the next command instead of returning.
      c = cmd_ ? cmd_->Receive(stop_) : std::nullopt;
      // Nobody can release a held run whose queue is closed: it ends as stopped.
      if (!c) return true;
    } else {
      // While not held, only commands already waiting are taken; an empty queue lets the run go
      // on.
      c = cmd_ ? cmd_->TryReceive() : std::nullopt;
      if (!c) return false;
    }
    // Any command other than stop, pause or start is dropped, and the loop takes the next one.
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
  // Error goes out before End, so an observer sees the cause before the run is reported as ended.
  SendBackupStatus(event::EventSystemT::kNoKey, taskId, "Error", err.Message());
  SendBackupStatus(event::EventSystemT::kNoKey, taskId, "End");
  return RunOutcome::kFailed;
}

RunLogT::RunLogT(const char* kind, int64_t taskId, std::string base)
    : kind_(kind), taskId_(taskId), base_(std::move(base)) {}

std::string RunLogT::Head() const {
  return std::string(kind_) + " task " + std::to_string(taskId_) + " of base \"" + base_ + "\"";
}

void RunLogT::Started(const std::string& what) const {
  LOG_INFO(Head() + " started: " + logger::Printable(what));
}

RunOutcome RunLogT::Failed(const cust_error::Error& err) {
  // Only keeps the cause; nothing is logged until End.
  cause_ = logger::Printable(err.Message());
  return RunOutcome::kFailed;
}

void RunLogT::End(RunOutcome out) const {
  const std::string done = std::to_string(rows) + " rows";
  switch (out) {
    case RunOutcome::kDone:
      LOG_INFO(Head() + " ended: " + done + ", " + std::to_string(bytes) + " bytes, file " +
               logger::Printable(file));
      break;
    case RunOutcome::kStopped:
      LOG_INFO(Head() + " stopped after " + done);
      break;
    case RunOutcome::kFailed:
      LOG_ERROR(Head() + " failed after " + done + ": " + cause_);
      break;
  }
}

void PostRunState(StateQueue* state, RunOutcome out, const std::stop_token& stop) {
  // Any outcome other than kDone or kStopped is posted as RunFailed.
  const int value = out == RunOutcome::kDone      ? RunFinished
                    : out == RunOutcome::kStopped ? RunStopped
                                                  : RunFailed;
  // Once the stop is requested Send only enqueues when there is room now (a hand-over value then
  // stays in the queue for a monitor that comes late) and never waits.
  if (state) (void)state->Send(value, stop);
}

}  // namespace korvald::velkorn
