#include "Velkorn/work_checker/work_checker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Plenvar/zelt/load_all.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/logger/logger.h"

namespace korvald::work_checker {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

const zelt::structs::FieldList<RangeT>& RangeT::Fields() {
  static const zelt::structs::FieldList<RangeT> f(
      zelt::structs::Field("StartTime", "start_time", &RangeT::StartTime, "start_time,omitempty"),
      zelt::structs::Field("StopTime", "stop_time", &RangeT::StopTime, "stop_time,omitempty"),
      zelt::structs::Field("State", "state", &RangeT::State));
  return f;
}

namespace {

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Errno(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

}  // namespace

StatesT::StatesT(std::shared_ptr<zelt::PlenvarT> db, std::string main_path,
                 std::function<int64_t()> now, std::chrono::milliseconds period)
    : db_(std::move(db)),
      main_path_(std::move(main_path)),
      now_(now ? std::move(now) : std::function<int64_t()>(WallSeconds)),
      period_(period) {}

StatesT::~StatesT() {
  ticker_.request_stop();
  cv_.notify_all();
}

std::vector<RangeT> StatesT::Ranges() const {
  std::lock_guard lk(mu_);
  return ranges_;
}

Status StatesT::Read() {
  if (!db_) return Fail(Error::Plain("catalogue store not opened"));
  auto loaded = zelt::LoadAll<RangeT>(*db_, kCollection);
  if (!loaded) return Fail(loaded.error());
  std::vector<RangeT> ranges;
  for (const auto& [key, r] : loaded->items) ranges.push_back(r);
  std::sort(ranges.begin(), ranges.end(),
            [](const RangeT& a, const RangeT& b) { return a.StartTime < b.StartTime; });
  // A period whose document cannot be read is left out. When it may be the latest one (its key,
  // the start time, is not earlier than every readable period's), the last readable period is not
  // the one that ended: Open then closes none.
  bool latest_damaged = false;
  for (const auto& d : loaded->damaged) {
    LOG_ERROR(d.Err.Message() + " (work period left out)");
    const auto start = zelt::NumericKey(d.Id);
    if (!start || ranges.empty() || *start >= ranges.back().StartTime) latest_damaged = true;
  }
  std::lock_guard lk(mu_);
  latest_damaged_ = latest_damaged;
  ranges_ = std::move(ranges);
  last_index_ = static_cast<int64_t>(ranges_.size()) - 1;
  last_block_time_ = ranges_.empty() ? 0 : ranges_.back().StartTime;
  return {};
}

Status StatesT::Insert(int64_t start, int64_t stop, int8_t state) {
  RangeT r{start, stop, state};
  ranges_.push_back(r);
  last_block_time_ = start;
  return db_->NewInsert().To(kCollection).Insert(r);
}

Status StatesT::Write() {
  if (last_index_ < 0 || last_index_ >= static_cast<int64_t>(ranges_.size())) return {};
  const RangeT& r = ranges_[static_cast<size_t>(last_index_)];
  return db_->NewUpdate()
      .To(kCollection)
      .PKs({std::to_string(last_block_time_)})
      .FieldSet(zelt::structs::Map(r))
      .Strict(false)
      .Update();
}

Status StatesT::Open() {
  if (auto st = Read(); !st) return st;
  std::string hb = HeartbeatPath();
  bool unclean = ::access(hb.c_str(), F_OK) == 0;
  int64_t beat = 0;
  if (unclean) {
    int fd = ::open(hb.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Io(Errno("open", hb)));
    uint8_t b[8];
    ssize_t n = ::pread(fd, b, sizeof b, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof b)) return Fail(Error::Io("read " + hb + ": short file"));
    beat = static_cast<int64_t>(util::GetU64(b));
  }
  std::lock_guard lk(mu_);
  int64_t now = now_();
  if (!ranges_.empty() && !latest_damaged_) {
    ranges_.back().StopTime = unclean ? beat : now;
    (void)Write();  // errors of Write are ignored
  }
  if (unclean) {
    if (auto st = Insert(beat, now, ErrorState); !st) LOG_ERROR(st.error().Message());
  }
  if (auto st = Insert(now, 0, WorkState); !st) LOG_ERROR(st.error().Message());
  last_index_ = static_cast<int64_t>(ranges_.size()) - 1;
  opened_ = true;
  ticker_ = std::jthread([this](std::stop_token st) { Tick(st); });
  return {};
}

void StatesT::Tick(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (closed_) return;
    std::string hb = HeartbeatPath();
    int fd = ::open(hb.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      LOG_ERROR(Errno("open", hb));
      return;  // the heartbeat stops for good
    }
    uint8_t b[8];
    int64_t now = now_();
    util::PutU64(b, static_cast<uint64_t>(now));
    ssize_t n = ::pwrite(fd, b, sizeof b, 0);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof b)) last_update_ = now;
    cv_.wait_for(lk, st, period_, [this] { return closed_; });
  }
}

Status StatesT::Close() {
  {
    std::lock_guard lk(mu_);
    if (!opened_) return {};  // nothing was recorded: nothing to finish
    if (closed_) return {};
    closed_ = true;
    int64_t now = now_();
    ranges_[static_cast<size_t>(last_index_)].StopTime = now;
    std::string hb = HeartbeatPath();
    if (::unlink(hb.c_str()) != 0 && errno != ENOENT) {
      cv_.notify_all();
      return Fail(Error::Io(Errno("remove", hb)));
    }
    Status first = Write();
    Status second = Insert(now, 0, StopState);
    cv_.notify_all();
    if (!first) return first;
    if (!second) return second;
  }
  return {};
}

}  // namespace korvald::work_checker
